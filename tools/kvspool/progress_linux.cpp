#include <unistd.h>

#include "tools/kvspool/progress.h"

namespace kvspool {

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace kvspool
