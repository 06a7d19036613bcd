#include "tools/kvspool/progress.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kvspool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kSpinner[] = {'|', '/', '-', '\\'};
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

}  // namespace

struct ProgressLine::State {
    std::string label;
    Clock::time_point start = Clock::now();
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    size_t shownLength = 0;  // characters of the line now on the terminal
    std::thread painter;

    // "| Adding the printer ... 3 s", drawn over the line before. A console
    // may not know escape sequences, so the old line is overwritten by
    // blanks rather than erased by one.
    void Draw(unsigned frame) {
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
        long seconds = static_cast<long>(elapsed.count());
        std::string line = std::string(1, kSpinner[frame % sizeof kSpinner]) + " " + label + " ...";
        if (seconds > 0) line.append(" ").append(std::to_string(seconds)).append(" s");
        std::string text = "\r" + line;
        if (line.size() < shownLength) text += std::string(shownLength - line.size(), ' ');
        shownLength = std::max(shownLength, line.size());
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }

    void Clear() {
        // The line's characters blanked, between two returns.
        std::string blank(shownLength + 2, ' ');
        blank.front() = '\r';
        blank.back() = '\r';
        std::fputs(blank.c_str(), stderr);
        std::fflush(stderr);
    }

    void Paint() {
        std::unique_lock<std::mutex> held(lock);
        for (unsigned frame = 1; !wake.wait_for(held, kRedrawEvery, [this] { return done; }); ++frame) Draw(frame);
    }
};

ProgressLine::ProgressLine(std::string label) {
    if (!ErrorOutputIsTerminal()) return;
    state_ = std::make_unique<State>();
    state_->label = std::move(label);
    // What the user reads first is on the terminal before the step starts.
    std::fflush(stdout);
    state_->Draw(0);
    state_->painter = std::thread([state = state_.get()] { state->Paint(); });
}

ProgressLine::~ProgressLine() {
    if (state_ == nullptr) return;
    {
        std::lock_guard<std::mutex> held(state_->lock);
        state_->done = true;
    }
    state_->wake.notify_one();
    state_->painter.join();
    state_->Clear();
}

}  // namespace kvspool
