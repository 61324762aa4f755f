// Robust process-shared mutex: set-up and the lock guard.
#include "platform/queue/robust_mutex.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/clock.h"
#include "platform/cpu_relax.h"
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

namespace {

// How long a locker that finds the mutex held tries again before it sleeps
// in the kernel. The queue's holders keep it for one operation on the
// overflow file (a system call, a microsecond or two): a locker that
// sleeps costs itself a futex wait and the holder a futex wake, many times
// the hold itself, while a writer and a reader alternate on a queue that
// has spilled.
constexpr int64_t kSpinBeforeSleepNs = 20'000;

// With one CPU the holder cannot run while the locker spins.
bool WorthSpinning() {
  static const bool worth = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return worth;
}

// pthread_mutex_lock, after a bounded spell of tries. The result is that of
// the try or the lock that settled it: 0, EOWNERDEAD (taken, its holder
// died) or a failure, exactly as pthread_mutex_lock reports them.
int LockSpinningFirst(pthread_mutex_t* mutex) {
  int err = pthread_mutex_trylock(mutex);
  if (err != EBUSY || !WorthSpinning()) return err == EBUSY ? pthread_mutex_lock(mutex) : err;
  const int64_t deadline = MonotonicNanoseconds() + kSpinBeforeSleepNs;
  for (uint32_t round = 1;; ++round) {
    CpuRelax();
    err = pthread_mutex_trylock(mutex);
    if (err != EBUSY) return err;
    // The clock only now and then: reading it costs more than a try.
    if (round % 64 == 0 && MonotonicNanoseconds() >= deadline) break;
  }
  return pthread_mutex_lock(mutex);
}

}  // namespace

RobustLock::RobustLock(pthread_mutex_t* mutex) : mutex_(mutex), outcome_(Outcome::kFailed) {
  g_lock_count.fetch_add(1, std::memory_order_relaxed);
  const int err = LockSpinningFirst(mutex_);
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
