#include "tools/kvspool/commands.h"

namespace kvspool {

// Registered here; filled in by its own change.
void AddRegistryCommand(CLI::App &app, SelectedCommand *selected) { (void)app; (void)selected; }

}  // namespace kvspool
