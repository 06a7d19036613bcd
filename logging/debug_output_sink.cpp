#include "logging/debug_output_sink.h"

#include "logging/logger.h"
#include "platform/win32.h"

namespace kv {

LogSink MakeDebugOutputSink(Logger * /*logger*/) {
    // Nothing to own: OutputDebugStringW may be called on any thread at once,
    // and a record nobody listens for is simply gone.
    return [](Logger *logger, LogChannel channel, const std::wstring &text) {
        if (channel != LogChannel::Error && channel != LogChannel::Warning &&
            !logger->IsEnabled(LogChannel::DebugOutput)) {
            return;
        }
        OutputDebugStringW(text.c_str());
    };
}

}  // namespace kv
