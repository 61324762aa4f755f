// Robust process-shared mutex: set-up and the lock guard.
#include "platform/queue/robust_mutex.h"

#include <atomic>
#include <cerrno>

#include "platform/queue/qv_results.h"

namespace krel::platform {

namespace {
std::atomic<uint64_t> g_lock_count{0};
}  // namespace

uint64_t RobustLockCount() { return g_lock_count.load(std::memory_order_relaxed); }

int32_t InitSharedRobustMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  int err = pthread_mutexattr_init(&attributes);
  if (err != 0) return HresultFromErrno(err);
  err = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  if (err == 0) err = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  if (err == 0) err = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return err == 0 ? 0 : HresultFromErrno(err);
}

RobustLock::RobustLock(pthread_mutex_t* mutex) : mutex_(mutex), outcome_(Outcome::kFailed) {
  g_lock_count.fetch_add(1, std::memory_order_relaxed);
  const int err = pthread_mutex_lock(mutex_);
  if (err == 0) {
    outcome_ = Outcome::kHeld;
  } else if (err == EOWNERDEAD) {
    outcome_ = Outcome::kHeldOwnerDied;
  } else {
    // ENOTRECOVERABLE: a locker after a death unlocked without marking the
    // mutex consistent. The data it guards cannot be trusted.
    error_ = err == ENOTRECOVERABLE ? kQvDamaged : HresultFromErrno(err);
  }
}

RobustLock::~RobustLock() {
  if (held()) pthread_mutex_unlock(mutex_);
}

void RobustLock::MarkConsistent() {
  if (outcome_ == Outcome::kHeldOwnerDied) {
    pthread_mutex_consistent(mutex_);
    outcome_ = Outcome::kHeld;
  }
}

}  // namespace krel::platform
