/*
 * Wraps a lookup in the shared channel name table as a callable labeler.
 */
#include "logging/channel_labeler.h"

#include "logging/channel_names.h"

namespace kv {

ChannelLabeler MakeChannelNameLabeler(Logger * /*logger*/) {
    // Captures nothing, so the labeler may outlive the logger.
    return [](LogChannel channel) -> std::wstring {
        const ChannelNameTable &names = ChannelNames();
        auto row = names.find(channel);
        if (row == names.end()) return std::wstring();
        return row->second;
    };
}

}  // namespace kv
