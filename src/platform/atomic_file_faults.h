// A test seam that makes one step of an AtomicFile fail, or kill its
// process, exactly where a test wants it.
//
// A full disk and a failed rename can be had for real (a file size limit,
// a folder under the final name), but no disk can be made to fail an
// fsync on demand, and a kill from outside rarely lands between the write
// and the rename. Unarmed, a step costs one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/atomic_file.h"

namespace krel::platform {

// Passed as `error`: the process kills itself with SIGKILL at the step
// instead of failing it.
inline constexpr int kAtomicFileKill = -1;

// Arms `step`: the `hits`-th time (1 = the next time) a process reaches
// it, the step fails with errno `error` without calling the system, or
// the process is killed when `error` is kAtomicFileKill. Fires once.
// AtomicFileStep::kNone disarms.
void ArmAtomicFileFault(AtomicFileStep step, int32_t hits, int error);

namespace detail {
extern std::atomic<int32_t> g_armed_atomic_file_step;
int HitAtomicFileFault(AtomicFileStep step);
}  // namespace detail

// 0 when `step` goes ahead as usual, else the errno to fail it with.
inline int AtomicFileFaultAt(AtomicFileStep step) {
  if (detail::g_armed_atomic_file_step.load(std::memory_order_relaxed) !=
      static_cast<int32_t>(step)) {
    return 0;
  }
  return detail::HitAtomicFileFault(step);
}

}  // namespace krel::platform
