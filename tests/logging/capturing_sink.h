// One reusable sink for logging tests: it keeps every record it is handed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log_sink.h"
#include "logging/logger.h"

namespace kvtest {

struct CapturedRecord {
    kv::Logger *logger;
    kv::LogChannel channel;
    std::wstring text;
};

class CapturingSink {
public:
    // A sink that shares this capture; copies of it all record here.
    kv::LogSink Sink() {
        std::shared_ptr<State> state = state_;
        return [state](kv::Logger *logger, kv::LogChannel channel, const std::wstring &text) {
            std::lock_guard<std::mutex> hold(state->lock);
            state->records.push_back({logger, channel, text});
        };
    }
    std::vector<CapturedRecord> Records() const {
        std::lock_guard<std::mutex> hold(state_->lock);
        return state_->records;
    }
    std::vector<std::wstring> Texts() const {
        std::vector<std::wstring> texts;
        for (const CapturedRecord &record : Records()) texts.push_back(record.text);
        return texts;
    }

private:
    struct State {
        mutable std::mutex lock;
        std::vector<CapturedRecord> records;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kvtest
