// What tests must know about running on Wine rather than on Windows or on
// our own layer: Wine keeps no event log, so events can be reported but
// never read back.
#pragma once

#include <gtest/gtest.h>

namespace kvtest {

// True when the process runs under Wine: its ntdll exports wine_get_version,
// which no Windows ntdll has. On the Linux layer no ntdll is loaded at all.
bool RunningUnderWine();

// Whether reported events can be read back with ReadEventLogW.
inline bool EventLogKept() { return !RunningUnderWine(); }
inline constexpr const char *kNoEventLogReason = "Wine keeps no event log (events reach only its debug channel)";

}  // namespace kvtest

// GTEST_SKIP ends the test body it stands in, so the skip is a macro that
// the test writes in its own body.
#define KVTEST_SKIP_IF_NO_EVENT_LOG()                                               \
    do {                                                                            \
        if (!::kvtest::EventLogKept()) GTEST_SKIP() << ::kvtest::kNoEventLogReason; \
    } while (0)
