// Non-blocking OFD byte locks through fcntl.
#include "platform/file_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/win_errors.h"

namespace krel::platform {
namespace {

struct flock OneByte(off_t offset, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  // l_pid must be 0 for the OFD commands.
  lock.l_pid = 0;
  return lock;
}

}  // namespace

LockAttempt TryLockByte(int fd, off_t offset, ByteLock type, int32_t* error) {
  *error = 0;
  struct flock lock = OneByte(offset, type == ByteLock::kShared ? F_RDLCK : F_WRLCK);
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockAttempt::kTaken;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return LockAttempt::kBusy;
    *error = WinErrorFromErrno(errno);
    return LockAttempt::kFailed;
  }
}

int32_t UnlockByte(int fd, off_t offset) {
  struct flock lock = OneByte(offset, F_UNLCK);
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EINTR) return WinErrorFromErrno(errno);
  }
}

int32_t IsByteLockedByOthers(int fd, off_t offset, bool* held) {
  // Asking about an exclusive lock reports a conflicting lock of any kind.
  struct flock lock = OneByte(offset, F_WRLCK);
  for (;;) {
    if (fcntl(fd, F_OFD_GETLK, &lock) == 0) {
      *held = lock.l_type != F_UNLCK;
      return 0;
    }
    if (errno != EINTR) return WinErrorFromErrno(errno);
  }
}

}  // namespace krel::platform
