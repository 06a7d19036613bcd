#include <unistd.h>

#include "tools/kvspool/progress.h"

namespace kvspool {

bool ErrorOutputIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace kvspool
