// The labels of the twenty channels, looked up by exact channel value.
#pragma once

#include <string>
#include <unordered_map>

#include "logging/log_channel.h"

namespace kv {

using ChannelNameTable = std::unordered_map<LogChannel, std::wstring>;

// Built while the module loads, before any logger can exist, and never
// changed afterwards; switch bits and combinations have no row.
const ChannelNameTable &ChannelNames();

}  // namespace kv
