// Open-file-description locks on single bytes of a file: the lifetime and
// server bytes of the shared objects (shm/), the claim bytes of the events
// object (event/), the presence and opening bytes of a queue's control file
// (queue/).
//
// OFD locks (F_OFD_SETLK) belong to the open file description, not to the
// process: they vanish when the last descriptor of that description is
// closed, which the kernel does when a process dies, and they convert
// between shared and exclusive atomically. Locks taken through one open
// file description never conflict with each other, so a process that
// claims through one description must remember what it holds itself.
// Nothing here blocks: every call is a try.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace krel::platform {

enum class ByteLock {
  kShared,     // F_RDLCK: many holders
  kExclusive,  // F_WRLCK: one holder
};

enum class LockAttempt {
  kTaken,  // the lock is held (or converted) now
  kBusy,   // another open file description holds a conflicting lock
  kFailed, // the call failed; see the error code
};

// Takes or converts the lock on byte `offset` of `fd` without waiting.
// `*error` is a Windows error code for kFailed, else 0.
LockAttempt TryLockByte(int fd, off_t offset, ByteLock type, int32_t* error);

// Drops this description's lock on byte `offset`. Returns 0 or a Windows
// error code.
int32_t UnlockByte(int fd, off_t offset);

// Whether another open file description holds a lock of any kind on byte
// `offset` (this description's own locks are never reported). Returns 0
// and sets `*held`, or a Windows error code.
int32_t IsByteLockedByOthers(int fd, off_t offset, bool* held);

}  // namespace krel::platform
