// Named mutexes: the mutex object, its one mapping per process, and the
// handles that share that mapping.
//
// Why one mapping per process, kept while a thread of the process holds the
// mutex: a robust mutex is freed for the next taker by the kernel walking
// the dying thread's list of held robust mutexes, which lives inside the
// mutexes themselves. Were the object unmapped while held (Windows lets a
// handle close without releasing its mutex), that walk would fail and the
// mutex would stay taken for good. So the mapping goes only when the
// process's last handle closes and no thread of the process holds it.
#include "platform/shm/named_mutex.h"

#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/cpu_relax.h"
#include "platform/shm/ipc_name.h"
#include "platform/process.h"
#include "platform/shm/shm_file.h"
#include "platform/win_errors.h"

namespace krel::platform {

// The process's mapping of one mutex object.
class MutexMapping {
 public:
  // the object's name in the shared-memory folder
  std::string entry;
  // the process's opening of the object, holding a shared lock
  ShmFile file;
  // the mapped object
  MutexObjectLayout* object = nullptr;
  // handles of this process open on it; guarded by the registry's lock
  int handles = 0;
  // holds taken by threads of this process and not yet released
  std::atomic<uint32_t> holds{0};
};

namespace {

#if defined(__SANITIZE_THREAD__)
#define KREL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KREL_THREAD_SANITIZER 1
#endif
#endif

// Takes `mutex` unless `deadline` (CLOCK_MONOTONIC) passes first: 0,
// ETIMEDOUT, EOWNERDEAD or another errno, as pthread_mutex_clocklock.
int LockUntil(pthread_mutex_t* mutex, const timespec& deadline) {
#ifdef KREL_THREAD_SANITIZER
  // The thread sanitizer does not know pthread_mutex_clocklock: it would
  // see none of the holds taken with it, and report their releases as
  // unlocks of an unlocked mutex. Built for it, the wait goes by the wall
  // clock, which it knows, and starts again when the wall clock ran ahead
  // of the monotonic deadline (one set back stretches the wait: a cost
  // only that build pays).
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                   (deadline.tv_nsec - now.tv_nsec);
    if (left < 0) left = 0;
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    wall.tv_sec += static_cast<time_t>(left / 1000000000LL);
    wall.tv_nsec += static_cast<long>(left % 1000000000LL);
    if (wall.tv_nsec >= 1000000000L) {
      wall.tv_sec += 1;
      wall.tv_nsec -= 1000000000L;
    }
    const int err = pthread_mutex_timedlock(mutex, &wall);
    if (err != ETIMEDOUT || left == 0) return err;
  }
#else
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

// How long LockSpinningFirst spins before it yields its CPU between tries.
constexpr uint64_t kSpinBeforeYieldNs = 20'000;

// How long an opener waits for an object that is not ready. Objects of this
// library are never named before they are ready, so this is only for one
// whose maker died or that something else made.
constexpr auto kReadyWait = std::chrono::milliseconds(500);
constexpr auto kPollInterval = std::chrono::milliseconds(1);
// Rounds of "open, find it stale or unready, replace it, lose the race"
// before giving up.
constexpr int kOpenAttempts = 8;

// The mappings of this process. Never destroyed: handles may close during
// the destruction of other static objects.
struct Registry {
  std::mutex lock;
  std::vector<MutexMapping*> mappings;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

MutexObjectLayout* MapObject(const ShmFile& file) {
  void* address = ::mmap(nullptr, sizeof(MutexObjectLayout), PROT_READ | PROT_WRITE, MAP_SHARED,
                         file.fd(), 0);
  return address == MAP_FAILED ? nullptr : static_cast<MutexObjectLayout*>(address);
}

void UnmapObject(MutexObjectLayout* object) {
  if (object != nullptr) ::munmap(object, sizeof(MutexObjectLayout));
}

// The word is only touched by the mutex's holder, so the mutex orders
// every access; atomic only so that no access is torn or elided.
std::atomic_ref<uint32_t> CheckOwed(MutexObjectLayout* object) {
  return std::atomic_ref<uint32_t>(object->check_owed);
}

uint32_t LoadReady(MutexObjectLayout* object) {
  return std::atomic_ref<uint32_t>(object->ready).load(std::memory_order_acquire);
}

// Maps `file` when it is big enough and ready; nullptr otherwise, with the
// creator's pid in `*creator` when it could be read (0 when not).
MutexObjectLayout* MapIfReady(const ShmFile& file, uint32_t* creator) {
  *creator = 0;
  // A mapping past the end of the object would fault on first touch.
  if (file.Size() < sizeof(MutexObjectLayout)) return nullptr;
  MutexObjectLayout* object = MapObject(file);
  if (object == nullptr) return nullptr;
  if (LoadReady(object) == kMutexObjectReady) return object;
  *creator = std::atomic_ref<uint32_t>(object->creator_pid).load(std::memory_order_relaxed);
  UnmapObject(object);
  return nullptr;
}

// Makes a ready mutex object named `entry`: a fresh one, or a stale one
// of that name that this user may not remove (another user made it, in
// the sticky shared-memory folder), emptied and set up again in place.
// Openers wait while it is held exclusive, so it is named before its mutex
// is ready without anyone seeing it unready. kErrorAlreadyExists when
// someone else named one first.
int32_t CreateObject(const std::string& entry, ShmFile* out, MutexObjectLayout** object) {
  ShmFile file;
  if (int32_t result =
          ShmFile::CreateUnnamed(sizeof(MutexObjectLayout), ShmLock::kExclusive, &file);
      result != 0) {
    return result;
  }
  if (int32_t result = PublishReplacingStale(&file, entry); result != 0) return result;
  MutexObjectLayout* mapped = MapObject(file);
  if (mapped == nullptr) return WinErrorFromErrno(errno);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const int err = pthread_mutex_init(&mapped->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (err != 0) {
    UnmapObject(mapped);
    return WinErrorFromErrno(err);
  }
  mapped->creator_pid = CurrentProcessId();
  std::atomic_ref<uint32_t>(mapped->ready).store(kMutexObjectReady, std::memory_order_release);
  // Converting our own exclusive lock cannot meet another's.
  if (int32_t result = file.SetLock(ShmLock::kShared); result != 0) {
    UnmapObject(mapped);
    return result;
  }
  *out = std::move(file);
  *object = mapped;
  return 0;
}

// An object under the name that is not ready: wait for it, bounded, without
// holding a lock (so that a replacer is not kept out); then, when its
// creator is gone, remove it. 0 when it became ready (`out` and `object`
// set); kErrorFileNotFound when it was removed or vanished; kErrorBusy when
// its creator lives on or another opening keeps it.
int32_t AwaitReady(ShmFile* file, MutexObjectLayout** object) {
  file->SetLock(ShmLock::kNone);
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  uint32_t creator = 0;
  for (;;) {
    if (!file->StillNamed()) return kErrorFileNotFound;
    MutexObjectLayout* mapped = MapIfReady(*file, &creator);
    if (mapped != nullptr) {
      if (file->SetLock(ShmLock::kShared) == 0 && file->StillNamed()) {
        *object = mapped;
        return 0;
      }
      UnmapObject(mapped);
      return kErrorFileNotFound;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  if (IsProcessAlive(creator)) return kErrorBusy;
  // One this user may not remove is set up again in place by the create.
  const NameRemoval removal = file->RemoveNameIfUnused();
  return removal == NameRemoval::kRemoved || removal == NameRemoval::kNotAllowed
             ? kErrorFileNotFound
             : kErrorBusy;
}

// Opens the object `entry` when a live one is there, else makes it.
int32_t OpenOrCreateObject(const std::string& entry, ShmFile* out, MutexObjectLayout** object) {
  int32_t result = kErrorBusy;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    ShmFile file;
    result = OpenInUse(entry, &file);
    if (result == 0) {
      uint32_t creator = 0;
      MutexObjectLayout* mapped = MapIfReady(file, &creator);
      result = mapped != nullptr ? 0 : AwaitReady(&file, &mapped);
      if (result == 0) {
        *out = std::move(file);
        *object = mapped;
        return 0;
      }
    }
    if (result == kErrorFileNotFound) {
      result = CreateObject(entry, out, object);
      if (result == 0) return 0;
      if (result == kErrorAlreadyExists) continue;  // someone else was quicker
    }
    if (result != kErrorFileNotFound) return result;
  }
  return result;
}

// Unmaps and closes a mapping that no handle and no hold needs any more.
// REQUIRES: the registry's lock held.
void ReleaseIfUnused(Registry& registry, MutexMapping* mapping) {
  if (mapping->handles != 0 || mapping->holds.load(std::memory_order_acquire) != 0) return;
  std::erase(registry.mappings, mapping);
  UnmapObject(mapping->object);
  mapping->file.Close();
  delete mapping;
}

}  // namespace

int32_t NamedMutex::OpenOrCreate(const char* name, std::unique_ptr<NamedMutex>* out) {
  std::string entry;
  if (int32_t result = IpcObjectEntry(name, &entry); result != 0) return result;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (MutexMapping* mapping : registry.mappings) {
    if (mapping->entry == entry) {
      ++mapping->handles;
      out->reset(new NamedMutex(mapping));
      return 0;
    }
  }
  auto mapping = std::make_unique<MutexMapping>();
  mapping->entry = entry;
  if (int32_t result = OpenOrCreateObject(entry, &mapping->file, &mapping->object); result != 0) {
    return result;
  }
  mapping->handles = 1;
  registry.mappings.push_back(mapping.get());
  out->reset(new NamedMutex(mapping.release()));
  return 0;
}

void NamedMutex::RemoveUnusedNamesAtExit() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (MutexMapping* mapping : registry.mappings) mapping->file.RemoveNameAsLastUser();
}

NamedMutex::~NamedMutex() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  --mapping_->handles;
  ReleaseIfUnused(registry, mapping_);
}

int32_t NamedMutex::Lock(uint32_t milliseconds, bool* abandoned) {
  *abandoned = false;
  pthread_mutex_t* mutex = &mapping_->object->mutex;
  int err = 0;
  if (milliseconds == kMutexWaitInfinite) {
    err = pthread_mutex_lock(mutex);
  } else {
    // The monotonic clock: a change of the wall clock must not stretch or
    // cut the wait.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    err = LockUntil(mutex, deadline);
  }
  return FinishLock(err, abandoned);
}

int32_t NamedMutex::LockSpinningFirst(uint64_t spinNanoseconds, bool* abandoned) {
  *abandoned = false;
  pthread_mutex_t* mutex = &mapping_->object->mutex;
  // Most calls find the mutex free: no clock for them.
  int err = pthread_mutex_trylock(mutex);
  if (err != EBUSY) return FinishLock(err, abandoned);
  const int64_t start = MonotonicNanoseconds();
  const int64_t deadline = start + static_cast<int64_t>(spinNanoseconds);
  const int64_t yield_after = start + static_cast<int64_t>(kSpinBeforeYieldNs);
  for (uint32_t round = 1;; ++round) {
    err = pthread_mutex_trylock(mutex);
    if (err != EBUSY) break;
    // The clock only now and then: reading it costs more than a try.
    if (round % 64 != 0) {
      CpuRelax();
      continue;
    }
    const int64_t now = MonotonicNanoseconds();
    if (now >= deadline) {
      err = pthread_mutex_lock(mutex);
      break;
    }
    // A holder that lost its CPU needs one to finish: give ours up between
    // tries once a hold has lasted longer than holds do.
    if (now >= yield_after) sched_yield();
  }
  return FinishLock(err, abandoned);
}

int32_t NamedMutex::FinishLock(int err, bool* abandoned) {
  pthread_mutex_t* mutex = &mapping_->object->mutex;
  if (err == EOWNERDEAD) {
    // The holder died holding it; we hold it now. The news goes into the
    // object before the mutex is marked consistent (which keeps it usable
    // after we release it, and stops it telling anyone else): a taker that
    // dies in between leaves the mutex inconsistent, so nothing is lost.
    CheckOwed(mapping_->object).store(1, std::memory_order_relaxed);
    pthread_mutex_consistent(mutex);
    err = 0;
  }
  if (err == 0) {
    *abandoned = CheckOwed(mapping_->object).load(std::memory_order_relaxed) != 0;
    mapping_->holds.fetch_add(1, std::memory_order_acq_rel);
    return 0;
  }
  return err == ETIMEDOUT ? kWaitTimeout : WinErrorFromErrno(err);
}

void NamedMutex::ConfirmChecked() {
  CheckOwed(mapping_->object).store(0, std::memory_order_relaxed);
}

int32_t NamedMutex::Unlock() {
  const int err = pthread_mutex_unlock(&mapping_->object->mutex);
  if (err == 0) {
    mapping_->holds.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
  }
  // A robust recursive mutex refuses a release by a thread that does not
  // hold it with EPERM.
  return err == EPERM ? kErrorNotOwner : WinErrorFromErrno(err);
}

}  // namespace krel::platform
