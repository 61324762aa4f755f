// A process-shared robust mutex in a mapped file, and its lock guard.
//
// When a holder dies, the next locker gets the lock with "owner died"
// (EOWNERDEAD) and must check what it guards before marking the mutex
// consistent; RobustLock reports that case so the caller can do so.
//
// A robust mutex is only recovered for owners that die while the system
// runs: after a reboot the word may still name a thread of the old boot.
// So a mutex kept in a file is set up again (InitSharedRobustMutex) by
// whichever process opens the file while no other process has it open.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace krel::platform {

// Initialises `mutex` as process-shared and robust. 0 or an HRESULT.
// REQUIRES: no process uses the mutex.
int32_t InitSharedRobustMutex(pthread_mutex_t* mutex);

// How many RobustLocks this process has tried to take: a test hook, read
// before and after an operation that must not take one. Counting costs a
// relaxed add per lock, and only on the paths that lock.
uint64_t RobustLockCount();

class RobustLock {
 public:
  enum class Outcome {
    kHeld,           // locked; the last holder unlocked normally
    kHeldOwnerDied,  // locked; the last holder died holding it
    kFailed,         // not locked; see error()
  };

  explicit RobustLock(pthread_mutex_t* mutex);
  ~RobustLock();  // unlocks when held
  RobustLock(const RobustLock&) = delete;
  RobustLock& operator=(const RobustLock&) = delete;

  Outcome outcome() const { return outcome_; }
  bool held() const { return outcome_ != Outcome::kFailed; }
  // HRESULT of a failed lock; 0 when held.
  int32_t error() const { return error_; }
  // After an owner-died lock: the guarded data has been checked, the mutex
  // may be used normally again.
  void MarkConsistent();

 private:
  // the mutex, held unless outcome_ is kFailed
  pthread_mutex_t* mutex_;
  // how the lock went
  Outcome outcome_;
  // HRESULT when kFailed
  int32_t error_ = 0;
};

}  // namespace krel::platform
