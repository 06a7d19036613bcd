// kvspool debugview: the machine's debug output as a debug-output viewer
// shows it: time, process id, text, in the order written.
#include <memory>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/viewers_target.h"

namespace kvspool {

void AddDebugViewCommand(CLI::App &app, SelectedCommand *selected) {
    auto options = std::make_shared<DebugViewOptions>();
    CLI::App *debugview = app.add_subcommand(
        "debugview", "Show what every process of the machine wrote with OutputDebugStringW: time, process id, "
                     "text (Linux machines; on Windows use a debug-output viewer)");
    debugview->add_flag("--follow,-f", options->follow, "Keep showing new lines until Ctrl+C");
    debugview->add_option("--pid", options->processId, "Only lines of this process");
    debugview->footer(Examples({"kvspool debugview", "kvspool debugview --follow --pid 4711"}));
    debugview->callback([selected, options] { selected->run = [options] { return ShowDebugOutput(*options); }; });
}

}  // namespace kvspool
