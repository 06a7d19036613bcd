#include "platform/win32.h"
#include "tools/kvspool/progress.h"

namespace kvspool {

// A console answers GetConsoleMode; a file or a pipe does not.
bool OutputIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

}  // namespace kvspool
