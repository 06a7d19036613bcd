// The labeler every logger gets: the channel's name from ChannelNames.
#pragma once

#include "logging/log_sink.h"

namespace kv {

// The label is empty for a value without a row (a switch bit, several bits,
// zero). Stateless, so one labeler serves every thread at once.
ChannelLabeler MakeChannelNameLabeler(Logger *logger);

}  // namespace kv
