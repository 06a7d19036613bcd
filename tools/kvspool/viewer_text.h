// What the viewers (registry, events, debug output, log file) share: local
// times as an event viewer shows them, and the follow loop that ends cleanly
// on Ctrl+C. Their --json text is written with json_out.h.
#pragma once

#include <ctime>
#include <string>

namespace kvspool::viewer {

// "2026-12-18 21:55:50" in the local time zone.
std::string LocalTimeText(std::time_t when);
// "2026-12-18T20:55:50+00:00": UTC, with its offset, for JSON.
std::string UtcTimeText(std::time_t when);
// "2026-12-18 21:55", "2026-12-18 21:55:50", "2026-12-18T21:55:50" (local
// time), the same ending in "Z" (UTC), or a date alone (its midnight).
bool ParseTimeText(const std::string &text, std::time_t *when);
// The same with milliseconds: "2026-12-18 21:55:50.123".
std::string LocalTimeTextMs(long long millisecondsSince1970);

// Following: Ctrl+C (SIGINT) asks the loop to end; the loop checks between
// reads and waits one poll interval (about 200 ms) when nothing came.
void CatchInterrupt();
bool InterruptRequested();
void WaitForMore();

}  // namespace kvspool::viewer
