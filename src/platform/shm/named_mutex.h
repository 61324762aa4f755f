// The stand-in for a named Windows mutex: a process-shared, robust,
// recursive pthread mutex in a small shared-memory object of its own.
//
// Contract: every handle opened on a name reaches the same mutex, in this
// process and in every other; the mutex belongs to the thread that took
// it and may be taken again by that thread; a wait may be bounded; a
// holder that dies leaves the mutex abandoned, and every taker gets it
// with that news until one confirms that the guarded data were checked;
// the object lasts while any handle of it is open or any thread of a
// process that used it still holds it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace krel::platform {

// Layout of the mutex object (104 bytes):
//
// | offset | size | field       | meaning                                    |
// |--------|------|-------------|--------------------------------------------|
// | 0      | 4    | ready       | kMutexObjectReady once `mutex` is set up;  |
// |        |      |             | stored last, with release order            |
// | 4      | 4    | creator_pid | the process that made the object           |
// | 8      | 4    | check_owed  | 1 while a check of the guarded data is     |
// |        |      |             | owed since a holder died; else 0           |
// | 12     | 52   | reserved    | zero                                       |
// | 64     | 40   | mutex       | pthread_mutex_t: process-shared, robust,   |
// |        |      |             | recursive                                  |
//
// Its maker holds an object exclusive until it is ready (openers wait
// meanwhile, shm_file.h), so an object that is not ready and not held was
// made by something else, or its maker died; such an object is replaced
// once the wait for it is over and its creator is gone (set up again in
// place when this user may not remove it).
//
// Why check_owed: the first taker after a death learns of it from the
// mutex (EOWNERDEAD) and must mark the mutex consistent before it releases
// it, or the mutex becomes unusable for good (ENOTRECOVERABLE). From then
// on the mutex itself tells nobody. A taker that cannot check the data, or
// does not check them, must leave the news for the next taker: so it is
// kept here, set before the mutex is made consistent and cleared only by a
// taker whose check passed (ConfirmChecked). Written only by the thread
// that holds the mutex.
struct MutexObjectLayout {
  // kMutexObjectReady when the mutex below may be used; 0 before
  uint32_t ready;
  // pid of the process that made the object
  uint32_t creator_pid;
  // 1 from a holder's death until a taker confirmed its check; else 0
  uint32_t check_owed;
  // room to 64 bytes, so the mutex starts on its own cache line; zero
  uint8_t reserved[52];
  // the mutex itself
  pthread_mutex_t mutex;
};

static_assert(offsetof(MutexObjectLayout, ready) == 0);
static_assert(offsetof(MutexObjectLayout, creator_pid) == 4);
static_assert(offsetof(MutexObjectLayout, check_owed) == 8);
static_assert(offsetof(MutexObjectLayout, mutex) == 64);
static_assert(sizeof(MutexObjectLayout) == 104);

// "KRM1": the ready word, also telling this layout from other contents.
inline constexpr uint32_t kMutexObjectReady = 0x314D524B;

// A wait without limit, as the Windows INFINITE.
inline constexpr uint32_t kMutexWaitInfinite = 0xFFFFFFFFu;

class MutexMapping;

// One handle of a named mutex.
class NamedMutex {
 public:
  ~NamedMutex();  // closes the handle; a mutex held stays held

  // The process is leaving with handles it will never close (objects that
  // live until the end, such as subscriptions kept for a reconnect): the
  // name of every mutex object it has open that no other process uses is
  // removed now, as the last close would; one still in use is left to its
  // users. The mappings stay until the process ends.
  static void RemoveUnusedNamesAtExit();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Opens the mutex `name` ("Global\NAME"), creating it, not owned, when
  // it does not exist or only a stale object is left. Returns 0; kErrorBusy
  // when an object of that name stayed unready while its creator lives; a
  // naming or access-mode error (ipc_name.h, shm_file.h); another system
  // code.
  static int32_t OpenOrCreate(const char* name, std::unique_ptr<NamedMutex>* out);

  // Waits at most `milliseconds` (kMutexWaitInfinite: no limit) for the
  // mutex. Returns 0 when the calling thread holds it, with `*abandoned`
  // telling whether a holder died holding it and no taker has confirmed a
  // check of the data it guards since (the mutex is then usable again; the
  // data may be half-changed); kWaitTimeout when the time ran out; another
  // system code.
  int32_t Lock(uint32_t milliseconds, bool* abandoned);
  // Lock with no time limit, trying for about `spinNanoseconds` on the CPU
  // before sleeping: a caller that must not queue behind every sleeper
  // takes the mutex in the moment it comes free, before a woken sleeper is
  // running again. Spinning is only worth it while holds are short.
  int32_t LockSpinningFirst(uint64_t spinNanoseconds, bool* abandoned);
  // Records that the data the mutex guards were checked after a death:
  // later takers are no longer told the mutex was abandoned.
  // REQUIRES: the calling thread holds the mutex.
  void ConfirmChecked();
  // Releases one hold of the calling thread. kErrorNotOwner when the
  // calling thread does not hold the mutex.
  int32_t Unlock();

 private:
  explicit NamedMutex(MutexMapping* mapping) : mapping_(mapping) {}
  // The end of both locks: `err` is what pthread returned.
  int32_t FinishLock(int err, bool* abandoned);

  // the process's mapping of the mutex object, shared by its handles
  MutexMapping* mapping_;
};

}  // namespace krel::platform
