// The armed step of the atomic file seam and its countdown.
#include "platform/atomic_file_faults.h"

#include <signal.h>

namespace krel::platform {
namespace detail {

std::atomic<int32_t> g_armed_atomic_file_step{0};

namespace {
std::atomic<int32_t> g_hits_left{0};
std::atomic<int> g_error{0};
}  // namespace

int HitAtomicFileFault(AtomicFileStep step) {
  if (g_armed_atomic_file_step.load(std::memory_order_relaxed) != static_cast<int32_t>(step)) {
    return 0;
  }
  if (g_hits_left.fetch_sub(1, std::memory_order_relaxed) != 1) return 0;
  // Fires once: later steps, and the next replacement, go ahead.
  g_armed_atomic_file_step.store(0, std::memory_order_relaxed);
  const int error = g_error.load(std::memory_order_relaxed);
  if (error == kAtomicFileKill) ::raise(SIGKILL);
  return error;
}

}  // namespace detail

void ArmAtomicFileFault(AtomicFileStep step, int32_t hits, int error) {
  detail::g_armed_atomic_file_step.store(0, std::memory_order_relaxed);
  detail::g_error.store(error, std::memory_order_relaxed);
  detail::g_hits_left.store(hits, std::memory_order_relaxed);
  detail::g_armed_atomic_file_step.store(static_cast<int32_t>(step), std::memory_order_relaxed);
}

}  // namespace krel::platform
