#include "tools/kvspool/commands.h"

namespace kvspool {

// Registered here; filled in by its own change.
void AddLogFileCommand(CLI::App &app, SelectedCommand *selected) { (void)app; (void)selected; }

}  // namespace kvspool
