// The armed crash point and its countdown.
#include "platform/queue/queue_crash_points.h"

#include <signal.h>

namespace krel::platform {
namespace detail {

std::atomic<int32_t> g_armed_crash_point{0};

namespace {
std::atomic<int32_t> g_hits_left{0};
}  // namespace

void HitArmedCrashPoint(QueueCrashPoint point) {
  if (g_armed_crash_point.load(std::memory_order_relaxed) != static_cast<int32_t>(point)) return;
  if (g_hits_left.fetch_sub(1, std::memory_order_relaxed) == 1) {
    ::raise(SIGKILL);
  }
}

}  // namespace detail

void ArmQueueCrashPoint(QueueCrashPoint point, int32_t hits) {
  detail::g_hits_left.store(hits, std::memory_order_relaxed);
  detail::g_armed_crash_point.store(static_cast<int32_t>(point), std::memory_order_relaxed);
}

}  // namespace krel::platform
