#include "logging/channel_names.h"

namespace kv {

namespace {

// A namespace-scope object, so the table is complete once static
// initialisation of the module has run and lookups never take a lock.
const ChannelNameTable g_channelNames = {
    {LogChannel::Error, L"Error"},
    {LogChannel::Warning, L"Warning"},
    {LogChannel::Info, L"Info"},
    {LogChannel::DetailInfo, L"DetailInfo"},
    {LogChannel::DetailInfoA, L"DetailInfoA"},
    {LogChannel::DetailInfoB, L"DetailInfoB"},
    {LogChannel::DetailInfoC, L"DetailInfoC"},
    {LogChannel::DetailInfoD, L"DetailInfoD"},
    {LogChannel::DetailInfoE, L"DetailInfoE"},
    {LogChannel::DetailInfoF, L"DetailInfoF"},
    {LogChannel::DetailInfoG, L"DetailInfoG"},
    {LogChannel::DetailInfoH, L"DetailInfoH"},
    {LogChannel::DetailInfoI, L"DetailInfoI"},
    {LogChannel::DetailInfoJ, L"DetailInfoJ"},
    {LogChannel::DetailInfoK, L"DetailInfoK"},
    {LogChannel::DetailInfoL, L"DetailInfoL"},
    {LogChannel::DetailInfoM, L"DetailInfoM"},
    {LogChannel::DetailInfoN, L"DetailInfoN"},
    {LogChannel::DetailInfoO, L"DetailInfoO"},
    {LogChannel::DetailInfoP, L"DetailInfoP"},
};

}  // namespace

const ChannelNameTable &ChannelNames() { return g_channelNames; }

}  // namespace kv
