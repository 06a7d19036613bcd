// Progress of a long step (adding a printer or replacing its driver runs
// the package's set-up program, which may take two minutes): while the step
// runs, a line on stderr tells what is being done and for how long, updated
// in place from a helper thread and cleared when the step returns. The line
// is drawn where it is shown: only when stderr is a terminal, so that
// "2>log" gets no spinner lines and "| cat" still shows the progress.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace kvspool {

// True when stderr / stdin is a terminal (a console on Windows). Per target.
bool ErrorOutputIsTerminal();
bool InputIsTerminal();
// Makes stdout take bytes as they are (no line-end translation on Windows).
void SetBinaryOutput();

class ProgressLine {
public:
    // Shows "<label> ..." at once when stderr is a terminal.
    explicit ProgressLine(std::string label);
    // Clears the line, leaving the terminal as it was before.
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;  // null when nothing is shown
};

// Runs `step` with a progress line labelled `label`; returns what it returns.
template <typename Step>
auto WithProgress(std::string label, Step &&step) {
    ProgressLine progress(std::move(label));
    return std::forward<Step>(step)();
}

}  // namespace kvspool
