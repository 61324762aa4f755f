// Shared futex wait and wake, with a count of wake calls for tests.
#include "platform/event/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/win_errors.h"

namespace krel::platform {
namespace {

std::atomic<uint64_t> g_wake_calls{0};

// Returns -1 with errno set on failure. The two trailing arguments are not used by FUTEX_WAIT or
// FUTEX_WAKE.
long FutexCall(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

}  // namespace

FutexWaitResult FutexWait(uint32_t* word, uint32_t expected, int64_t timeout_ns) {
  timespec relative{};
  const timespec* timeout = nullptr;
  // A negative timeout leaves the pointer null, which waits without limit. 1,500,000,000 becomes 1
  // s and 500,000,000 ns, relative to now.
  if (timeout_ns >= 0) {
    relative.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    relative.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    timeout = &relative;
  }
  // Zero can also be a spurious wake-up, so callers have to check the word again.
  if (FutexCall(word, FUTEX_WAIT, expected, timeout) == 0) {
    return {FutexWaitOutcome::kWoken, 0};
  }
  switch (errno) {
    // The kernel compares the word with expected before sleeping, so a change made just before the
    // call is not slept through.
    case EAGAIN: return {FutexWaitOutcome::kValueChanged, 0};
    case EINTR: return {FutexWaitOutcome::kInterrupted, 0};
    case ETIMEDOUT: return {FutexWaitOutcome::kTimedOut, 0};
    default: return {FutexWaitOutcome::kFailed, WinErrorFromErrno(errno)};
  }
}

int FutexWake(uint32_t* word, int count) {
  g_wake_calls.fetch_add(1, std::memory_order_relaxed);
  long woken = FutexCall(word, FUTEX_WAKE, static_cast<uint32_t>(count), nullptr);
  // A failed call also gives 0, the same as having no waiters.
  return woken > 0 ? static_cast<int>(woken) : 0;
}

uint64_t FutexWakeCallCount() { return g_wake_calls.load(std::memory_order_relaxed); }

}  // namespace krel::platform
