#include "subscriber/object_allocation.h"

namespace krel {

namespace allocation_detail {

std::atomic<uint32_t> g_refuse_countdown{0};

bool CountDownToRefusal() {
  uint32_t left = g_refuse_countdown.load(std::memory_order_relaxed);
  // Another thread may count at the same moment: exactly one takes the
  // last step to 0, and only that one is refused.
  while (left != 0) {
    if (g_refuse_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return left == 1;
    }
  }
  return false;
}

}  // namespace allocation_detail

void RefuseSubscriberObjectForTesting(uint32_t nth) {
  allocation_detail::g_refuse_countdown.store(nth, std::memory_order_relaxed);
}

}  // namespace krel
