// The armed crash point with its countdown, and the observer.
#include "platform/queue/queue_crash_points.h"

#include <signal.h>

namespace krel::platform {
namespace detail {

// Kills the process with SIGKILL at a chosen visit to one armed point, and reports visits to an
// observer if one is set. Both setters end in UpdateActive, which keeps this flag 1 while either
// is in place.
std::atomic<int32_t> g_points_active{0};

namespace {
// 0 counts as nothing armed.
std::atomic<int32_t> g_armed_point{0};
std::atomic<int32_t> g_hits_left{0};
std::atomic<QueueStepObserver> g_observer{nullptr};
std::atomic<void*> g_observer_context{nullptr};

void UpdateActive() {
  const bool active = g_armed_point.load(std::memory_order_relaxed) != 0 ||
                      g_observer.load(std::memory_order_relaxed) != nullptr;
  g_points_active.store(active ? 1 : 0, std::memory_order_relaxed);
}
}  // namespace

void PointReached(QueueCrashPoint point) {
  // fetch_sub returns the count before the decrement: armed with 3 hits, visits see 3, 2, 1 and
  // the third one dies.
  if (g_armed_point.load(std::memory_order_relaxed) == static_cast<int32_t>(point) &&
      g_hits_left.fetch_sub(1, std::memory_order_relaxed) == 1) {
    ::raise(SIGKILL);
  }
  const QueueStepObserver observer = g_observer.load(std::memory_order_acquire);
  if (observer != nullptr) observer(point, g_observer_context.load(std::memory_order_relaxed));
}

}  // namespace detail

void ArmQueueCrashPoint(QueueCrashPoint point, int32_t hits) {
  detail::g_hits_left.store(hits, std::memory_order_relaxed);
  detail::g_armed_point.store(static_cast<int32_t>(point), std::memory_order_relaxed);
  detail::UpdateActive();
}

void SetQueueStepObserver(QueueStepObserver observer, void* context) {
  detail::g_observer_context.store(context, std::memory_order_relaxed);
  // Stored after the context, with release: PointReached's acquire load of this observer then also
  // sees its context.
  detail::g_observer.store(observer, std::memory_order_release);
  detail::UpdateActive();
}

}  // namespace krel::platform
