#include "platform/win32.h"
#include "tools/kvspool/progress.h"

namespace kvspool {

// A console answers GetConsoleMode; a file or a pipe does not.
bool ErrorOutputIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

}  // namespace kvspool
