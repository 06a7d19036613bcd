// kvspool debugview: the machine's debug output as a debug-output viewer
// shows it: time, process id, text, in the order written.
#include <memory>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/viewers_target.h"

namespace kvspool {

void AddDebugViewCommand(CLI::App &app, SelectedCommand *selected) {
    auto options = std::make_shared<DebugViewOptions>();
    CLI::App *debugview = app.add_subcommand(
        "debugview",
        "Show what every process of the machine wrote with OutputDebugStringW: time, process id, "
        "text (Linux machines; on Windows use a debug-output viewer)");
    debugview->add_flag("--follow,-f", options->follow, "Keep showing new lines until Ctrl+C");
    debugview->add_option("--pid", options->processId, "Only lines of this process");
    debugview->add_option("--last", options->last, "Only the last N lines that match (then follow)");
    debugview->add_option("--include", options->include, "Only lines that hold this text, any case (repeatable)");
    debugview->add_option("--exclude", options->exclude, "No lines that hold this text, any case (repeatable)");
    debugview->add_flag("--json", options->json,
                        "JSON: an array of lines (time in UTC, timeMs, processId, text); with --follow one per line");
    debugview->footer(
        Examples({"kvspool debugview", "kvspool debugview --follow --pid 4711",
                  "kvspool debugview --last 20 --include Dispatcher --exclude DetailInfo", "kvspool debugview clear"}));
    debugview->callback([selected, options] {
        if (!selected->run) selected->run = [options] { return ShowDebugOutput(*options); };
    });
    CLI::App *clear = debugview->add_subcommand("clear",
                                                "Clear what debugview shows: only lines written later are "
                                                "shown (the machine keeps its lines for other readers)");
    clear->footer(Examples({"kvspool debugview clear"}));
    clear->callback([selected] { selected->run = ClearDebugOutput; });
}

}  // namespace kvspool
