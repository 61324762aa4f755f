// The queue's files: opening (set-up and recovery), closing and removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/queue/queue_file_ops.h"
#include "platform/queue/queue_set_aside.h"
#include "platform/queue/queue_store.h"
#include "platform/queue/qv_interfaces.h"
#include "platform/queue/qv_results.h"
#include "platform/queue/robust_mutex.h"

namespace krel::platform {

using queue_files::FileSize;
using queue_files::kOpeningByte;
using queue_files::kPresenceByte;
using queue_files::LockByte;
using queue_files::NamesFile;

namespace {

// Rounds of an open whose control file left its name while it waited for
// the opening lock. Each one needs another process to have removed or set
// aside the queue in the meantime, so a few are plenty.
constexpr int kOpenRounds = 8;

}  // namespace

int32_t QueueStore::Open(const std::string& name, const std::string& folder, int32_t file_size,
                         int32_t record_size, int32_t flags) {
  const int32_t result = OpenFiles(name, folder, file_size, record_size, flags);
  open_error_ = result;
  return result;
}

int32_t QueueStore::OpenFiles(const std::string& name, const std::string& folder,
                              int32_t file_size, int32_t record_size, int32_t flags) {
  Close();
  damaged_ = false;
  open_error_ = 0;
  name_ = name;
  folder_ = folder;
  opened_file_size_ = file_size;
  opened_record_size_ = record_size;
  paths_ = QueueFilePaths{};
  if (flags != 0 || file_size < 0 || record_size <= 0 || record_size > kQvMaxRecordSize) {
    return kE_INVALIDARG;
  }
  int32_t result = MakeQueueFilePaths(folder, name, &paths_);
  if (result != 0) return result;
  SharedAccess access;
  result = ResolveQueueAccess(&access);
  if (result == 0) result = EnsureQueueFolder(folder, access);
  if (result != 0) return result;
  // At most one setting aside per open: files that fail again once made
  // afresh say something no renaming mends.
  bool may_set_aside = true;
  for (int round = 0; round < kOpenRounds; ++round) {
    bool again = false;
    result = OpenOnce(file_size, record_size, access, &may_set_aside, &again);
    if (!again) return result;
  }
  return HresultFromWin32(kErrorBusy);
}

int32_t QueueStore::OpenOnce(int32_t file_size, int32_t record_size, const SharedAccess& access,
                             bool* may_set_aside, bool* again) {
  bool created = false;
  int32_t result = OpenOrCreateQueueFile(paths_.control, access, &control_fd_, &created);
  if (result != 0) return FailOpen(result);
  int err = LockByte(control_fd_.get(), F_WRLCK, kOpeningByte, true);
  if (err != 0) return FailOpen(HresultFromErrno(err));
  // Whoever takes the files away from their names holds this lock while
  // they go, the control file last. An opener that got the lock on a
  // control file that has gone meanwhile holds a file nobody else opens:
  // it starts again on whatever the name holds now.
  if (!NamesFile(paths_.control, control_fd_.get())) {
    Close();
    *again = true;
    return 0;
  }
  err = LockByte(control_fd_.get(), F_WRLCK, kPresenceByte, false);
  const bool alone = err == 0;
  if (err != 0 && err != EAGAIN && err != EACCES) return FailOpen(HresultFromErrno(err));
  result = OpenOrCreateQueueFile(paths_.primary, access, &primary_fd_, &created);
  if (result == 0) result = OpenOrCreateQueueFile(paths_.overflow, access, &overflow_fd_, &created);
  if (result == 0) result = OpenLocked(file_size, record_size, alone);
  if (result == 0) {
    // Present from now on: shared, which also turns an exclusive lock
    // into a shared one without a moment of having none.
    err = LockByte(control_fd_.get(), F_RDLCK, kPresenceByte, true);
    if (err != 0) result = HresultFromErrno(err);
  }
  if (result != 0) {
    const bool damaged = result == kQvDamaged || result == kQvBadVersion;
    // Only a lone opener may move the files: nobody else has them open, and
    // anyone about to open them waits at the opening lock. One that is not
    // alone reports the damage; the stores open on it fail too once they
    // check the header, and after they let go a lone opener comes.
    if (damaged && alone && *may_set_aside && SetAside(result)) {
      *may_set_aside = false;
      *again = true;
      return 0;
    }
    FailOpen(result);
    damaged_ = damaged;
    return result;
  }
  LockByte(control_fd_.get(), F_UNLCK, kOpeningByte, false);
  return 0;
}

bool QueueStore::SetAside(int32_t failure) {
  std::string suffix;
  if (SetQueueFilesAside(paths_, &suffix) != 0) return false;
  // Alone, so no store can see the mark now; it is for one that got hold
  // of these files in a way the locks did not show (I5).
  if (control_ != nullptr) control_->removed.store(1, std::memory_order_release);
  Close();
  ReportQueueSetAside(folder_, paths_, suffix, failure);
  return true;
}

int32_t QueueStore::FailOpen(int32_t result) {
  Close();
  return result;
}

int32_t QueueStore::OpenLocked(int32_t file_size, int32_t record_size, bool alone) {
  const int64_t control_size = FileSize(control_fd_.get());
  if (control_size < 0) return HresultFromErrno(errno);
  if (control_size == 0 && alone) {
    if (::ftruncate(control_fd_.get(), static_cast<off_t>(kControlFileSize)) != 0) {
      return HresultFromErrno(errno);
    }
  } else if (control_size != static_cast<int64_t>(kControlFileSize)) {
    return kQvDamaged;
  }
  int32_t result = control_map_.Map(control_fd_.get(), kControlFileSize);
  if (result != 0) return result;
  control_ = reinterpret_cast<QueueControl*>(control_map_.data());

  if (alone) {
    // A header whose removal was cut short (I5) is as good as new: its
    // remover meant the queue to go, and nobody else holds it.
    const bool removal_cut_short =
        control_->magic.load(std::memory_order_acquire) == kControlMagic &&
        IsRemovedControl(*control_);
    result = IsUnsetControl(*control_) || removal_cut_short ? SetUpNewQueue(file_size, record_size)
                                                            : RecoverAlone();
  } else {
    result = CheckWhileShared();
  }
  if (result != 0) return result;

  ring_capacity_ = control_->ring_capacity;
  max_record_size_ = control_->max_record_size;
  result = ring_map_.Map(primary_fd_.get(), static_cast<size_t>(ring_capacity_));
  if (result != 0) return result;
  append_limit_ = std::min(static_cast<uint32_t>(record_size), max_record_size_);
  return 0;
}

int32_t QueueStore::SetUpNewQueue(int32_t file_size, int32_t record_size) {
  // Whatever the ring and overflow files held belongs to no positions any
  // more: start them empty. Reserving the ring's blocks now means a full
  // disk fails this open instead of faulting a later store into the map.
  if (::ftruncate(primary_fd_.get(), 0) != 0 ||
      ::ftruncate(primary_fd_.get(), static_cast<off_t>(file_size)) != 0 ||
      ::ftruncate(overflow_fd_.get(), 0) != 0) {
    return HresultFromErrno(errno);
  }
  if (file_size > 0) {
    const int err = ::posix_fallocate(primary_fd_.get(), 0, static_cast<off_t>(file_size));
    if (err != 0) return HresultFromErrno(err);
  }
  control_->format_version = kControlFormatVersion;
  control_->max_record_size = static_cast<uint32_t>(record_size);
  control_->ring_capacity = static_cast<uint64_t>(file_size);
  control_->ring_read.store(0, std::memory_order_relaxed);
  control_->ring_write.store(0, std::memory_order_relaxed);
  control_->overflow_read.store(0, std::memory_order_relaxed);
  control_->overflow_write.store(0, std::memory_order_relaxed);
  control_->records_sent.store(0, std::memory_order_relaxed);
  control_->records_sent_more.store(0, std::memory_order_relaxed);
  control_->records_received.store(0, std::memory_order_relaxed);
  const int32_t result = InitSharedRobustMutex(&control_->mutex);
  if (result != 0) return result;
  // Last, with the magic: a creator that dies before this leaves an unset
  // header or one still marked removed, which the next lone opener sets
  // up again.
  control_->removed.store(0, std::memory_order_relaxed);
  control_->magic.store(kControlMagic, std::memory_order_release);
  return control_map_.Sync();
}

int32_t QueueStore::RecoverAlone() {
  const int64_t primary_size = FileSize(primary_fd_.get());
  if (primary_size < 0) return HresultFromErrno(errno);
  int32_t result = CheckControlFormat(*control_, static_cast<uint64_t>(primary_size));
  if (result != 0) return result;
  // Nobody else has the queue open, so nobody is inside the mutex: a
  // process that died in it left at most one interrupted step.
  if (RepairInterruptedSteps(control_)) TruncateOverflow();
  result = CheckControlPositions(*control_, OverflowFileSize());
  if (result != 0) return result;
  return InitSharedRobustMutex(&control_->mutex);
}

int32_t QueueStore::CheckWhileShared() {
  const int64_t primary_size = FileSize(primary_fd_.get());
  if (primary_size < 0) return HresultFromErrno(errno);
  const int32_t result = CheckControlFormat(*control_, static_cast<uint64_t>(primary_size));
  if (result != 0) return result;
  RobustLock lock(&control_->mutex);
  const int32_t locked = Lock(lock);
  if (locked != 0) return locked;
  // Removed, and the remover died before the names went: the stores still
  // open will leave it, and the last opener after them sets it up again.
  if (IsRemovedControl(*control_)) return kQvRemoved;
  return CheckControlPositions(*control_, OverflowFileSize());
}

void QueueStore::Close() {
  ring_map_.Reset();
  control_map_.Reset();
  control_ = nullptr;
  ring_capacity_ = 0;
  max_record_size_ = 0;
  writer_role_ = false;
  reader_role_ = false;
  known_ring_read_ = 0;
  known_ring_write_ = 0;
  overflow_fd_.Reset();
  primary_fd_.Reset();
  control_fd_.Reset();  // drops every lock: presence, opening, roles
  append_limit_ = 0;
}

// ---- Removal ----------------------------------------------------------------

int32_t QueueStore::RemoveFiles() {
  if (control_ == nullptr) return NotOpen();
  // Openers wait at the opening lock until the names are gone, and then
  // find that the control file they opened is not the one the name holds.
  const int err = LockByte(control_fd_.get(), F_WRLCK, kOpeningByte, true);
  if (err != 0) return HresultFromErrno(err);
  int32_t result = 0;
  {
    RobustLock lock(&control_->mutex);
    if (!lock.held()) {
      result = lock.error();
    } else {
      // Whatever a dead holder left does not matter: nothing is read again.
      if (lock.outcome() == RobustLock::Outcome::kHeldOwnerDied) lock.MarkConsistent();
      if (IsRemovedControl(*control_)) {
        // Gone already; whatever the names hold now is another queue's.
        result = kQvRemoved;
      } else {
        result = RemoveMarkedFiles();
      }
    }
  }
  Close();  // drops the opening lock too
  return result;
}

int32_t QueueStore::RemoveMarkedFiles() {
  PurgeLocked();
  // Every store checks the mark under the mutex, which this process holds
  // until the names are gone, so none can append in between.
  control_->removed.store(1, std::memory_order_release);
  int32_t result = UnlinkOwnFile(paths_.primary, primary_fd_);
  if (result != 0) {
    // The system does not let this process remove the files (in a sticky
    // folder, another user's): the queue stays, emptied, and the mark is
    // taken back before anyone could see it.
    control_->removed.store(0, std::memory_order_release);
    return result;
  }
  result = UnlinkOwnFile(paths_.overflow, overflow_fd_);
  const int32_t control_result = UnlinkOwnFile(paths_.control, control_fd_);
  return result != 0 ? result : control_result;
}

int32_t QueueStore::UnlinkOwnFile(const std::string& path, const UniqueFd& fd) {
  // Only the file this store has open: a name that holds another file (or
  // none) belongs to someone else now.
  if (!NamesFile(path, fd.get())) return 0;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return HresultFromErrno(errno);
}

}  // namespace krel::platform
