// The dispatcher's one logger for the whole process.
#pragma once

#include <memory>

#include "logging/logger.h"

// Makes the logger on the first call in the process (on that thread's log
// storage); every later call, on any thread, finds it set.
void EnsureDispatcherLogger();
// The logger, or empty before the first export ran.
std::shared_ptr<kv::Logger> DispatcherLogger();
