// Points where a test can have the queue kill its own process.
//
// A SIGKILL from outside lands at a random instruction, which rarely is
// inside the few instructions between writing a record and publishing it.
// These points put the kill exactly there, with the queue's mutex held, so
// that the recovery of the next process to lock it is tested on purpose.
// Unarmed, a point costs one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>

namespace krel::platform {

enum class QueueCrashPoint : int32_t {
  kNone = 0,
  // Send: the frame is written, the write position not yet moved.
  kSendBeforePublish = 1,
  // Receive: the record is copied out, the read position not yet moved.
  kReceiveBeforeCommit = 2,
  // Receive of the last overflow frame: overflow_write is 0, overflow_read
  // not yet.
  kOverflowResetHalfway = 3,
  // Receive of the last overflow frame: positions reset, file not yet
  // truncated.
  kOverflowBeforeTruncate = 4,
};

// Arms `point`: the `hits`-th time (1 = the next time) the process reaches
// it, it kills itself with SIGKILL. kNone disarms.
void ArmQueueCrashPoint(QueueCrashPoint point, int32_t hits);

namespace detail {
extern std::atomic<int32_t> g_armed_crash_point;
void HitArmedCrashPoint(QueueCrashPoint point);
}  // namespace detail

inline void QueueCrashPointReached(QueueCrashPoint point) {
  if (detail::g_armed_crash_point.load(std::memory_order_relaxed) ==
      static_cast<int32_t>(point)) {
    detail::HitArmedCrashPoint(point);
  }
}

}  // namespace krel::platform
