#include <unistd.h>

#include "tools/kvspool/progress.h"

namespace kvspool {

bool ErrorOutputIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool InputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

void SetBinaryOutput() {}

}  // namespace kvspool
