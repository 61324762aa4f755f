// Making a subscription's process-local objects (the subscription itself,
// its records and fields, its cache object) where a failed allocation must
// leave the region as it was, with a seam that lets a test make one of
// those allocations fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace krel {

namespace allocation_detail {
// Allocations still to go before the refused one; 0: none is refused.
extern std::atomic<uint32_t> g_refuse_countdown;
// Counts one allocation down; true for the refused one.
bool CountDownToRefusal();
}  // namespace allocation_detail

// Test seam, process-wide: the `nth` next object made through
// NewSubscriberObject (1: the very next one) is refused as if memory had
// run out; 0 refuses none.
void RefuseSubscriberObjectForTesting(uint32_t nth);

// A new T, or nullptr when memory runs out or the seam refuses it. Costs
// one relaxed load while the seam is off.
template <typename T, typename... Args>
T* NewSubscriberObject(Args&&... args) {
  if (allocation_detail::g_refuse_countdown.load(std::memory_order_relaxed) != 0 &&
      allocation_detail::CountDownToRefusal()) {
    return nullptr;
  }
  return new (std::nothrow) T(std::forward<Args>(args)...);
}

}  // namespace krel
