#include "tools/kvspool/outcome.h"

#include <cstdio>

#include "tools/kvspool/win32_errors.h"

namespace kvspool {

std::string Outcome::Describe() const {
    if (ok()) return "succeeded";
    return std::string(call_) + " failed: " + DescribeWin32Error(code_);
}

int ReportFailure(const std::string &what, const Outcome &outcome) {
    std::fflush(stdout);
    const char *meaning = Win32ErrorMeaning(outcome.code());
    if (*meaning != '\0') {
        std::fprintf(stderr, "kvspool: %s: %s: %s\n", what.c_str(), outcome.Describe().c_str(), meaning);
    } else {
        std::fprintf(stderr, "kvspool: %s: %s\n", what.c_str(), outcome.Describe().c_str());
    }
    return kExitWindowsFailure;
}

int ReportProblem(const std::string &message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kvspool: %s\n", message.c_str());
    return kExitHostProblem;
}

}  // namespace kvspool
