// Named shared-memory objects with a lifetime kept by open-file-description
// locks; the rules are in shm_file.h.
#include "platform/shm/shm_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/file_lock.h"
#include "platform/shared_access.h"
#include "platform/shm/ipc_name.h"
#include "platform/win_errors.h"

namespace krel::platform {
namespace {

// How long an opener waits for an exclusive hold to end. A creator holds
// its object exclusive only from linking it to mapping it (well under a
// millisecond), a remover only while it checks and unlinks; two seconds
// is the manager's own wait for a region being laid out.
constexpr auto kExclusiveWait = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(1);
// How often a create may find a stale object, remove it and still lose the
// name to someone else before it gives up. Each round means another process
// published or removed the name in between, so a handful is plenty.
constexpr int kPublishAttempts = 8;

// The shared-memory folder, opened once and kept for the process's life
// (never closed, so that no static destructor can pull it from under a
// late user).
int32_t ShmDirectory(int* fd) {
  static const int dir =
      AboveStandardStreams(::open(kShmDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  static const int dir_errno = dir < 0 ? errno : 0;
  *fd = dir;
  return dir < 0 ? WinErrorFromErrno(dir_errno) : 0;
}

// The access rule of shared objects (shared_access.h), given to an object
// this process made.
int32_t ApplyAccessMode(int fd) {
  SharedAccess access;
  if (int32_t result = ResolveSharedAccess(&access); result != 0) return result;
  return ApplySharedAccess(fd, access);
}

// 0 when the object open as `fd` may be used under the access rule;
// kErrorAccessDenied when a group is set and the object is not of it: an
// object of a user outside the group, attached to or taken over, would
// share the region with that user (shared_access.h). Removing such an
// object, where this user may, stays allowed.
int32_t CheckMadeForSharedAccess(int fd) {
  SharedAccess access;
  if (int32_t result = ResolveSharedAccess(&access); result != 0) return result;
  struct stat st;
  if (::fstat(fd, &st) != 0) return WinErrorFromErrno(errno);
  return MadeForSharedAccess(st, access) ? 0 : kErrorAccessDenied;
}

}  // namespace

ShmFile::ShmFile(ShmFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      entry_(std::move(other.entry_)),
      lock_(std::exchange(other.lock_, ShmLock::kNone)),
      opener_(std::exchange(other.opener_, -1)) {
  other.entry_.clear();
}

ShmFile& ShmFile::operator=(ShmFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    entry_ = std::move(other.entry_);
    other.entry_.clear();
    lock_ = std::exchange(other.lock_, ShmLock::kNone);
    opener_ = std::exchange(other.opener_, -1);
  }
  return *this;
}

int32_t ShmFile::CreateUnnamed(uint64_t size, ShmLock lock, ShmFile* out) {
  int dir = -1;
  if (int32_t result = ShmDirectory(&dir); result != 0) return result;
  ShmFile file;
  file.fd_ = UniqueFd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file.fd_.valid()) return WinErrorFromErrno(errno);
  file.opener_ = ::getpid();
  if (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) return WinErrorFromErrno(errno);
  if (int32_t result = ApplyAccessMode(file.fd()); result != 0) return result;
  if (int32_t result = file.SetLock(lock); result != 0) return result;
  *out = std::move(file);
  return 0;
}

int32_t ShmFile::OpenNamed(const std::string& entry, ShmFile* out) {
  int dir = -1;
  if (int32_t result = ShmDirectory(&dir); result != 0) return result;
  // O_NONBLOCK: a FIFO planted under the name must not hang the opener.
  ShmFile file;
  file.fd_ = UniqueFd(::openat(dir, entry.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd_.valid()) return WinErrorFromErrno(errno);
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return WinErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;
  file.opener_ = ::getpid();
  file.entry_ = entry;
  *out = std::move(file);
  return 0;
}

int32_t ShmFile::Link(const std::string& entry) {
  int dir = -1;
  if (int32_t result = ShmDirectory(&dir); result != 0) return result;
  // An O_TMPFILE object is linked through its /proc/self/fd entry; the
  // AT_EMPTY_PATH form needs CAP_DAC_READ_SEARCH, so it is only the
  // fallback for a system without /proc.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd());
  int rc = ::linkat(AT_FDCWD, path, dir, entry.c_str(), AT_SYMLINK_FOLLOW);
  if (rc != 0 && errno == ENOENT) rc = ::linkat(fd(), "", dir, entry.c_str(), AT_EMPTY_PATH);
  if (rc != 0) return WinErrorFromErrno(errno);
  entry_ = entry;
  return 0;
}

int32_t ShmFile::SetLock(ShmLock kind) {
  int32_t result = 0;
  if (kind == ShmLock::kNone) {
    result = UnlockByte(fd(), kLifetimeLockByte);
  } else {
    const ByteLock type = kind == ShmLock::kShared ? ByteLock::kShared : ByteLock::kExclusive;
    const LockAttempt attempt = TryLockByte(fd(), kLifetimeLockByte, type, &result);
    if (attempt == LockAttempt::kBusy) result = kErrorBusy;
  }
  if (result == 0) lock_ = kind;
  return result;
}

int32_t ShmFile::LockByteExclusive(off_t byte) {
  if (byte == kLifetimeLockByte) return kErrorInvalidParameter;
  int32_t error = 0;
  switch (TryLockByte(fd(), byte, ByteLock::kExclusive, &error)) {
    case LockAttempt::kTaken: return 0;
    case LockAttempt::kBusy: return kErrorBusy;
    case LockAttempt::kFailed: break;
  }
  return error;
}

bool ShmFile::OthersHoldLock() const {
  bool held = true;  // when in doubt, in use
  IsByteLockedByOthers(fd(), kLifetimeLockByte, &held);
  return held;
}

bool ShmFile::OthersHoldByte(off_t byte) const {
  bool held = true;  // when in doubt, held
  IsByteLockedByOthers(fd(), byte, &held);
  return held;
}

bool ShmFile::StillNamed() const {
  if (entry_.empty()) return false;
  int dir = -1;
  if (ShmDirectory(&dir) != 0) return false;
  struct stat by_name;
  struct stat mine;
  if (::fstatat(dir, entry_.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstat(fd(), &mine) != 0) return false;
  return by_name.st_dev == mine.st_dev && by_name.st_ino == mine.st_ino;
}

NameRemoval ShmFile::RemoveNameIfUnused() {
  if (!valid() || entry_.empty()) return NameRemoval::kNotNamed;
  const ShmLock before = lock_;
  if (SetLock(ShmLock::kExclusive) != 0) return NameRemoval::kInUse;
  // Holding the exclusive lock, nobody else may remove the name, so a name
  // that still refers to this object keeps doing so until the unlink.
  if (!StillNamed()) {
    SetLock(before);
    return NameRemoval::kNotNamed;
  }
  int dir = -1;
  if (ShmDirectory(&dir) != 0) {
    SetLock(before);
    return NameRemoval::kInUse;
  }
  if (::unlinkat(dir, entry_.c_str(), 0) != 0) {
    if (errno == EPERM || errno == EACCES) return NameRemoval::kNotAllowed;
    SetLock(before);
    return NameRemoval::kInUse;
  }
  entry_.clear();
  return NameRemoval::kRemoved;
}

int32_t ShmFile::Reset(uint64_t size) const {
  if (::ftruncate(fd(), 0) != 0 || ::ftruncate(fd(), static_cast<off_t>(size)) != 0) {
    return WinErrorFromErrno(errno);
  }
  return size == 0 ? 0 : Allocate(0, size);
}

int32_t ShmFile::Allocate(uint64_t offset, uint64_t length) const {
  const int err = ::posix_fallocate(fd(), static_cast<off_t>(offset), static_cast<off_t>(length));
  return WinErrorFromErrno(err);
}

uint64_t ShmFile::Size() const {
  struct stat st;
  if (::fstat(fd(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void ShmFile::RemoveNameAsLastUser() {
  if (!fd_.valid() || opener_ != ::getpid()) return;
  if (RemoveNameIfUnused() == NameRemoval::kInUse) {
    // Another user leaving at this moment may have seen our lock as we saw
    // its: let go, and try once more. Whichever of us tries last finds the
    // other gone.
    SetLock(ShmLock::kNone);
    RemoveNameIfUnused();
  }
}

int ShmFile::Release() {
  entry_.clear();
  lock_ = ShmLock::kNone;
  opener_ = -1;
  return fd_.Release();
}

void ShmFile::Close() {
  if (!fd_.valid()) return;
  RemoveNameAsLastUser();
  fd_.Reset();
  entry_.clear();
  lock_ = ShmLock::kNone;
  opener_ = -1;
}

int32_t OpenInUse(const std::string& entry, ShmFile* out) {
  const auto deadline = std::chrono::steady_clock::now() + kExclusiveWait;
  for (;;) {
    ShmFile file;
    if (int32_t result = ShmFile::OpenNamed(entry, &file); result != 0) return result;
    const int32_t locked = file.SetLock(ShmLock::kShared);
    if (locked == 0 && file.StillNamed()) {
      if (!file.OthersHoldLock()) {
        // Left by processes that died: as on Windows, there is no such
        // object any more. (One this user may not remove stays for a
        // creator to take over.)
        file.RemoveNameIfUnused();
        return kErrorFileNotFound;
      }
      if (int32_t refused = CheckMadeForSharedAccess(file.fd()); refused != 0) return refused;
      *out = std::move(file);
      return 0;
    }
    if (locked != 0 && locked != kErrorBusy) return locked;
    // Held exclusive, or removed or replaced between our open and our lock:
    // look again in a moment.
    if (std::chrono::steady_clock::now() >= deadline) return kErrorBusy;
    file.SetLock(ShmLock::kNone);
    std::this_thread::sleep_for(kPollInterval);
  }
}

int32_t PublishReplacingStale(ShmFile* fresh, const std::string& entry) {
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    const int32_t linked = fresh->Link(entry);
    if (linked != kErrorAlreadyExists) return linked;
    ShmFile existing;
    const int32_t opened = ShmFile::OpenNamed(entry, &existing);
    if (opened == kErrorFileNotFound) continue;  // gone meanwhile: link again
    if (opened != 0) return opened;
    switch (existing.RemoveNameIfUnused()) {
      case NameRemoval::kRemoved:
      case NameRemoval::kNotNamed:
        continue;  // it was stale, or went meanwhile: link again
      case NameRemoval::kInUse:
        return kErrorAlreadyExists;
      case NameRemoval::kNotAllowed: {
        // Stale, but another user's: take it over in place of `fresh`.
        if (int32_t refused = CheckMadeForSharedAccess(existing.fd()); refused != 0) {
          return refused;
        }
        if (int32_t reset = existing.Reset(fresh->Size()); reset != 0) return reset;
        *fresh = std::move(existing);
        return 0;
      }
    }
  }
  return kErrorAlreadyExists;
}

}  // namespace krel::platform
