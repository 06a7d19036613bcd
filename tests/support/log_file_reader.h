// Follows the dispatcher's log file ("C:\Log Files\<logger>.txt", UTF-16LE
// records "<time> -- <text>" one after another, the whole ended by a null
// character), for tests that must read the records back where no event log is
// kept (Wine). The logger writes the file only with its FileOutput switch on
// in its mask.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace kvtest {

// The FileOutput switch of a logger's mask.
inline constexpr DWORD kFileOutputSwitch = 0x04000000u;

std::wstring DispatcherLogFilePath();

class LogFileFollower {
public:
    // Starts at the file's present end: only records written later are read.
    LogFileFollower();
    // The texts (without their time) of the records written since the last
    // call, or since the follower was made.
    std::vector<std::wstring> NextTexts();
    void Skip() { NextTexts(); }

private:
    static constexpr size_t kTailUnits = 256;
    std::wstring FreshText();
    size_t readUnits_ = 0;   // UTF-16 units of the file already read, terminator excluded
    std::wstring seenTail_;  // the last units read
};

}  // namespace kvtest
