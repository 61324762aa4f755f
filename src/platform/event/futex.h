// Futex calls on a 32-bit word that several processes map.
//
// The words live in shared memory, so these are the shared (not
// FUTEX_PRIVATE_FLAG) operations: the kernel keys them by the backing page,
// not by this process's address. Every wake made through FutexWake is
// counted, so that tests can check that a signal which finds nobody
// blocked costs no system call.
#pragma once

#include <cstdint>

namespace krel::platform {

// What one FutexWait call came back with.
enum class FutexWaitOutcome {
  kWoken,        // woken by a FUTEX_WAKE (or spuriously: re-check the word)
  kValueChanged, // the word no longer held `expected` when the call began
  kInterrupted,  // a signal handler ran (EINTR)
  kTimedOut,     // the relative time-out passed
  kFailed,       // any other error; see the errno-derived code
};

struct FutexWaitResult {
  // how the call ended
  FutexWaitOutcome outcome;
  // the Windows error code for kFailed, 0 otherwise
  int32_t error;
};

// Blocks while *word == expected, at most `timeout_ns` nanoseconds
// (negative: no limit).
// REQUIRES: `word` is 4-byte aligned and stays mapped for the call.
FutexWaitResult FutexWait(uint32_t* word, uint32_t expected, int64_t timeout_ns);

// Wakes at most `count` waiters blocked on `word`; returns how many woke.
int FutexWake(uint32_t* word, int count);

// How many FutexWake calls this process has made: a test hook, read
// before and after an operation.
uint64_t FutexWakeCallCount();

}  // namespace krel::platform
