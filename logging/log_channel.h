// The channels a record is written on, and the two output switches that
// share the same 32-bit mask space.
#pragma once

#include <cstdint>

namespace kv {

// Every channel is a single bit of a logger's mask. DebugOutput and
// FileOutput are switches, not channels: they have no label and are never
// the channel of a record, but IsEnabled accepts them like any bit.
enum class LogChannel : uint32_t {
    Error = 0x80000000u,
    Warning = 0x40000000u,
    Info = 0x20000000u,
    DetailInfo = 0x10000000u,
    DetailInfoA = 0x00000001u,
    DetailInfoB = 0x00000002u,
    DetailInfoC = 0x00000004u,
    DetailInfoD = 0x00000008u,
    DetailInfoE = 0x00000010u,
    DetailInfoF = 0x00000020u,
    DetailInfoG = 0x00000040u,
    DetailInfoH = 0x00000080u,
    DetailInfoI = 0x00000100u,
    DetailInfoJ = 0x00000200u,
    DetailInfoK = 0x00000400u,
    DetailInfoL = 0x00000800u,
    DetailInfoM = 0x00001000u,
    DetailInfoN = 0x00002000u,
    DetailInfoO = 0x00004000u,
    DetailInfoP = 0x00008000u,

    DebugOutput = 0x08000000u,
    FileOutput = 0x04000000u,
};

constexpr uint32_t ToBits(LogChannel channel) { return static_cast<uint32_t>(channel); }

constexpr LogChannel operator|(LogChannel a, LogChannel b) { return static_cast<LogChannel>(ToBits(a) | ToBits(b)); }
constexpr LogChannel operator&(LogChannel a, LogChannel b) { return static_cast<LogChannel>(ToBits(a) & ToBits(b)); }

}  // namespace kv
