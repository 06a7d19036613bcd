// What the sample package's two programs share besides their record files
// (samples/record_file): their arguments.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace sample_program {

// The program's arguments as the Windows rules split its command line; the
// first is the program itself.
inline std::vector<std::wstring> Arguments() {
    std::vector<std::wstring> arguments;
    int count = 0;
    LPWSTR *split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (split == nullptr) return arguments;
    for (int i = 0; i < count; ++i) arguments.emplace_back(split[i]);
    LocalFree(split);
    return arguments;
}

}  // namespace sample_program
