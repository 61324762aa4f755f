// Reading a caching demo subscription's queued values.
#pragma once

#include <cstdint>

#include "logic/cached_value_check.h"

namespace krelsub {

// Result code for an empty queue.
inline constexpr int32_t kNoCachedData = -2037;

// Reads every queued value of the subscription until the queue is empty,
// hands each to `check` and gives its buffer back. Returns 0, or the first
// failing result code.
int32_t DrainCachedValues(int32_t handle, demo::CachedValueCheck* check);

}  // namespace krelsub
