// Create, open, replace and remove the events object; see event_object.h
// for the layout and the lifetime protocol.
#include "platform/event/event_object.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/shared_access.h"
#include "platform/shm/ipc_name.h"
#include "platform/shm/shm_file.h"
#include "platform/unique_fd.h"
#include "platform/win_errors.h"

namespace krel::platform {
namespace {

using Word = std::atomic_ref<uint32_t>;

// Pause between two attempts while another process is in the middle of
// creating or removing the object; both take microseconds.
constexpr long kRetryPauseNs = 200000;


int64_t MonotonicMs() { return MonotonicNanoseconds() / 1000000; }

void PauseBeforeRetry() {
  timespec pause{0, kRetryPauseNs};
  nanosleep(&pause, nullptr);
}

// Whether `name` still refers to the object open as `fd`. A name can be
// removed, and even given to a new object, between an open and the lock
// that follows it; holding a lock on an object no longer named would cut
// this process off from everybody else.
bool NameRefersTo(int fd, const std::string& name) {
  struct stat held;
  if (fstat(fd, &held) != 0) return false;
  // Looked up, not opened: whatever took the name (a FIFO) cannot make
  // this wait, and no second open file description is made.
  struct stat named;
  const std::string path = std::string(kShmDirectory) + name;
  return lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

// Tries to become the only holder of the lifetime lock. True: `fd` holds it
// exclusive. False: `fd` holds no lifetime lock at all. Converting first and,
// when that fails, letting go and trying once more guarantees that of two
// holders leaving at the same moment at least one gets it: the one that
// tries last finds the other already gone.
bool TakeExclusiveIfAlone(int fd) {
  int32_t error = 0;
  if (TryLockByte(fd, kLifetimeLockOffset, ByteLock::kExclusive, &error) == LockAttempt::kTaken) {
    return true;
  }
  UnlockByte(fd, kLifetimeLockOffset);
  return TryLockByte(fd, kLifetimeLockOffset, ByteLock::kExclusive, &error) == LockAttempt::kTaken;
}

uint8_t* MapObject(int fd, int32_t* error) {
  void* base = mmap(nullptr, kEventObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    *error = WinErrorFromErrno(errno);
    return nullptr;
  }
  return static_cast<uint8_t*>(base);
}

bool HeaderMatches(const EventObjectHeader* header) {
  return header->magic == kEventObjectMagic && header->version == kEventObjectVersion &&
         header->cell_count == kEventCellCount && header->cell_size == sizeof(EventCell) &&
         header->cells_offset == kEventHeaderSize;
}

enum class Step {
  kDone,       // *fd and *base hold the open, mapped, ready object
  kMissing,    // no object of that name: create it
  kRetryNow,   // the name changed under us: start over
  kRetryLater, // another process is creating or removing it: pause first
  kFailed,     // *error says why
};

// Creates the object. On kDone `fd` holds the lifetime lock shared.
// It is made unnamed, given its access, laid out and marked ready, and only
// then linked to its name: a named object made this way is never seen
// incomplete, nor open for a moment to a group other than its own.
Step TryCreate(const std::string& name, int* fd_out, uint8_t** base_out, int32_t* error) {
  ShmFile file;
  *error = ShmFile::CreateUnnamed(kEventObjectSize, ShmLock::kNone, &file);
  if (*error != 0) return Step::kFailed;
  // Nobody else can reach an unnamed object: the lock is always taken.
  int32_t lock_error = 0;
  if (TryLockByte(file.fd(), kLifetimeLockOffset, ByteLock::kExclusive, &lock_error) !=
      LockAttempt::kTaken) {
    *error = lock_error != 0 ? lock_error : kErrorBusy;
    return Step::kFailed;
  }
  uint8_t* base = MapObject(file.fd(), error);
  if (base == nullptr) return Step::kFailed;

  auto* header = reinterpret_cast<EventObjectHeader*>(base);
  header->magic = kEventObjectMagic;
  header->version = kEventObjectVersion;
  header->cell_count = kEventCellCount;
  header->cell_size = sizeof(EventCell);
  header->cells_offset = kEventHeaderSize;
  // Claims start at cell 0 of a fresh object; later ones follow the hint.
  Word(header->claim_hint).store(0, std::memory_order_relaxed);
  Word(header->ready).store(1, std::memory_order_release);
  const int32_t linked = file.Link(name.substr(1));
  if (linked != 0) {
    munmap(base, kEventObjectSize);
    // Another process named its object first: use that one.
    if (linked == kErrorAlreadyExists) return Step::kRetryNow;
    *error = linked;
    return Step::kFailed;
  }
  const int fd = file.Release();
  // Converting our own exclusive lock to shared cannot conflict.
  TryLockByte(fd, kLifetimeLockOffset, ByteLock::kShared, &lock_error);
  *fd_out = fd;
  *base_out = base;
  return Step::kDone;
}

// Opens an existing object. On kDone `fd` holds the lifetime lock shared.
Step TryOpen(const std::string& name, int* fd_out, uint8_t** base_out, int32_t* error) {
  // Never follows a link, never waits on a FIFO, and refuses whatever is
  // not a regular file: the name is in a folder everyone may write to.
  ShmFile file;
  const int32_t opened = ShmFile::OpenNamed(name.substr(1), &file);
  if (opened == kErrorFileNotFound) return Step::kMissing;
  if (opened != 0) {
    *error = opened;
    return Step::kFailed;
  }
  const int fd = file.Release();
  int32_t lock_error = 0;
  switch (TryLockByte(fd, kLifetimeLockOffset, ByteLock::kShared, &lock_error)) {
    case LockAttempt::kTaken: break;
    case LockAttempt::kBusy:  // a creator at work, or the last user removing it
      ::close(fd);
      return Step::kRetryLater;
    case LockAttempt::kFailed:
      ::close(fd);
      *error = lock_error;
      return Step::kFailed;
  }
  if (!NameRefersTo(fd, name)) {
    ::close(fd);
    return Step::kRetryNow;
  }

  struct stat info;
  if (fstat(fd, &info) != 0) {
    *error = WinErrorFromErrno(errno);
    ::close(fd);
    return Step::kFailed;
  }
  if (info.st_size == static_cast<off_t>(kEventObjectSize)) {
    int32_t map_error = 0;
    uint8_t* base = MapObject(fd, &map_error);
    if (base == nullptr) {
      ::close(fd);
      *error = map_error;
      return Step::kFailed;
    }
    auto* header = reinterpret_cast<EventObjectHeader*>(base);
    if (Word(header->ready).load(std::memory_order_acquire) == 1) {
      // A ready object is used whoever made it, even one nobody holds any
      // more; with a group set, only one of that group: a user outside it
      // could have planted it to share the group's wake-ups
      // (shared_access.h). Such an object that nobody uses is replaced
      // where this user may remove it.
      SharedAccess access;
      *error = ResolveSharedAccess(&access);
      if (*error == 0 && !MadeForSharedAccess(info, access)) {
        munmap(base, kEventObjectSize);
        const bool removed = TakeExclusiveIfAlone(fd) && NameRefersTo(fd, name) &&
                             shm_unlink(name.c_str()) == 0;
        ::close(fd);
        if (removed) return Step::kRetryNow;
        *error = kErrorAccessDenied;
        return Step::kFailed;
      }
      if (*error != 0) {
        munmap(base, kEventObjectSize);
        ::close(fd);
        return Step::kFailed;
      }
      if (HeaderMatches(header)) {
        *fd_out = fd;
        *base_out = base;
        return Step::kDone;
      }
      munmap(base, kEventObjectSize);
      ::close(fd);
      *error = kErrorFileCorrupt;
      return Step::kFailed;
    }
    munmap(base, kEventObjectSize);
  }
  // Not ready, and nobody holds it exclusive: no creator of ours names an
  // object before it is ready, so this one was left half made (a creator
  // that named it first and died, or damage). Replace it when nobody else
  // uses it.
  if (TakeExclusiveIfAlone(fd)) {
    if (NameRefersTo(fd, name)) shm_unlink(name.c_str());
    ::close(fd);
    return Step::kRetryNow;
  }
  ::close(fd);
  return Step::kRetryLater;
}

}  // namespace

std::string SharedObjectName(const std::string& prefix, const char* name) {
  std::string full = "/";
  full += prefix;
  full += name;
  return full;
}

int32_t EventObject::Open(const std::string& prefix, uint32_t wait_ms,
                          std::unique_ptr<EventObject>* out) {
  // A '/' would turn the name into a path that shm_open refuses.
  if (prefix.find('/') != std::string::npos) return kErrorInvalidName;
  const std::string name = SharedObjectName(prefix, kEventObjectName);
  if (name.size() - 1 > NAME_MAX) return kErrorFilenameTooLong;
  const int64_t deadline = MonotonicMs() + wait_ms;
  for (;;) {
    int fd = -1;
    uint8_t* base = nullptr;
    int32_t error = 0;
    bool created = false;
    Step step = TryOpen(name, &fd, &base, &error);
    if (step == Step::kMissing) {
      step = TryCreate(name, &fd, &base, &error);
      created = true;
    }
    switch (step) {
      case Step::kDone:
        out->reset(new EventObject(fd, base, name, created));
        return 0;
      case Step::kFailed:
        return error;
      case Step::kMissing:
      case Step::kRetryNow:
        break;
      case Step::kRetryLater:
        PauseBeforeRetry();
        break;
    }
    if (MonotonicMs() >= deadline) return kErrorTimeout;
  }
}

EventObject::EventObject(int fd, uint8_t* base, std::string name, bool created)
    : fd_(fd), base_(base), name_(std::move(name)), created_(created), opener_(getpid()) {}

EventObject::~EventObject() {
  munmap(base_, kEventObjectSize);
  // Within one open file description nothing conflicts: a forked child
  // would always "be alone", remove the name and leave the parent's lock
  // exclusive.
  if (OpenedHere() && TakeExclusiveIfAlone(fd_) && NameRefersTo(fd_, name_)) {
    shm_unlink(name_.c_str());
  }
  ::close(fd_);
}

bool EventObject::OpenedHere() const { return getpid() == opener_; }

void EventObject::RemoveNameAsLastUser() {
  if (!OpenedHere() || name_removed_) return;
  if (TakeExclusiveIfAlone(fd_)) {
    if (NameRefersTo(fd_, name_)) shm_unlink(name_.c_str());
    name_removed_ = true;
    return;
  }
  // Others use it: go on counting as a user, as before.
  int32_t error = 0;
  TryLockByte(fd_, kLifetimeLockOffset, ByteLock::kShared, &error);
}

EventCell* EventObject::cell(uint32_t index) const {
  if (index >= kEventCellCount) return nullptr;
  return reinterpret_cast<EventCell*>(base_ + kEventHeaderSize + size_t{index} * sizeof(EventCell));
}

}  // namespace krel::platform
