// Where the Linux layer keeps the test machine's files: for the tests that
// look at a machine's files from the host side (the layer's own tests and the
// Linux-only suites).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kv_layer.h"
#include "platform/win32.h"

namespace kvtest {

// The host path that a Windows path of the machine maps to; empty when it is
// on no machine drive.
inline std::string HostPath(const std::wstring &windowsPath) {
    char buffer[4096] = {};
    DWORD length = KvHostPath(windowsPath.c_str(), buffer, sizeof buffer);
    return std::string(buffer, length);
}

// The host folder that holds the machine.
inline std::string MachineRoot() {
    char buffer[4096] = {};
    DWORD length = KvMachineRoot(buffer, sizeof buffer);
    return std::string(buffer, length);
}

// A host folder outside the machine, for what a test plants there (a link's
// target, a host module); removed at the end.
class OutsideFolder {
public:
    OutsideFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvoutside-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~OutsideFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    OutsideFolder(const OutsideFolder &) = delete;
    OutsideFolder &operator=(const OutsideFolder &) = delete;

    const std::filesystem::path &Path() const { return path_; }
    // Every file and folder below it, relative to it, sorted.
    std::vector<std::string> Contents() const {
        std::vector<std::string> names;
        for (const std::filesystem::directory_entry &entry : std::filesystem::recursive_directory_iterator(path_))
            names.push_back(std::filesystem::relative(entry.path(), path_).string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

}  // namespace kvtest
