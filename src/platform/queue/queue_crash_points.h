// Points where a test can have the queue kill its own process, or be told
// that the queue got there.
//
// A SIGKILL from outside lands at a random instruction, which rarely is
// inside the few instructions between writing a record and publishing it.
// These points put the kill exactly there, so that the recovery of the next
// process to use the queue is tested on purpose. An observer instead runs a
// test's own code at the point, in the thread that reached it, so that a
// race (a purge, a second reader or writer) can be made to fall into a
// window a few instructions wide every time. Unarmed and unobserved, a
// point costs one relaxed load.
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
  // Purge: the ring is emptied, the overflow file not yet.
  kPurgeBetweenRingAndOverflow = 5,
  // Send by the writer-role holder: the ring chosen (the overflow file
  // found empty, room found), nothing written yet.
  kSendRingChosen = 6,
  // Receive by the reader-role holder: the ring found empty and the
  // overflow file not, without the mutex; the mutex not yet taken.
  kReceiveBeforeOverflow = 7,
  // Purge: ring_read and ring_write loaded, ring_read not yet swapped.
  kPurgeBeforeSwap = 8,
  // Receive: a ring frame's header read, its record not yet.
  kReceiveHeaderRead = 9,
  // Open: a missing level of the queue folder made, its access not yet
  // given.
  kFolderLevelMade = 10,
  // Open: a queue file made, its access not yet given.
  kQueueFileMade = 11,
};

// Arms `point`: the `hits`-th time (1 = the next time) the process reaches
// it, it kills itself with SIGKILL. kNone disarms.
void ArmQueueCrashPoint(QueueCrashPoint point, int32_t hits);

// Calls `observer(point, context)` at every point reached, in the thread
// that reached it, until set back to nullptr. An observer that uses the
// queue reaches points itself: it is called for those too.
using QueueStepObserver = void (*)(QueueCrashPoint point, void* context);
void SetQueueStepObserver(QueueStepObserver observer, void* context);

namespace detail {
// non-zero while a point is armed or an observer set
extern std::atomic<int32_t> g_points_active;
void PointReached(QueueCrashPoint point);
}  // namespace detail

inline void QueueCrashPointReached(QueueCrashPoint point) {
  if (detail::g_points_active.load(std::memory_order_relaxed) != 0) detail::PointReached(point);
}

}  // namespace krel::platform
