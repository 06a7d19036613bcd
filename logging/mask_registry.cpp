// The logger's link to its mask override in the registry.
#include "logging/logger.h"

namespace kv {

// No override key is opened yet: the logger keeps the mask it was made with.
void Logger::OpenMaskKey() {}

uint32_t Logger::ReadMask() { return mask.load(std::memory_order_relaxed); }

}  // namespace kv
