#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/win32.h"
#include "tools/kvspool/progress.h"

namespace kvspool {

// A console answers GetConsoleMode; a file or a pipe does not.
bool ErrorOutputIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

bool InputIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

void SetBinaryOutput() { _setmode(_fileno(stdout), _O_BINARY); }

}  // namespace kvspool
