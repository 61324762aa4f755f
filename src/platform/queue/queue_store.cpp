// The queue's files: open, set-up and recovery, append, take, purge.
#include "platform/queue/queue_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/queue/queue_crash_points.h"
#include "platform/queue/queue_frame.h"
#include "platform/queue/qv_interfaces.h"
#include "platform/queue/qv_results.h"
#include "platform/queue/robust_mutex.h"

namespace krel::platform {
namespace {

// Bytes of the control file that carry the two open-file-description
// locks (see queue_store.h).
constexpr off_t kPresenceByte = 0;
constexpr off_t kOpeningByte = 1;

// Sets (F_WRLCK, F_RDLCK) or drops (F_UNLCK) the lock on one byte. 0, or
// the errno of the failure (EAGAIN when another holds a conflicting lock).
int LockByte(int fd, short type, off_t byte, bool wait) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}

// The size of an open file, or -1.
int64_t FileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

// Writes all of `vector` at `offset`. 0 or an errno.
int WriteAllAt(int fd, iovec* vector, int count, uint64_t offset) {
  while (count > 0) {
    const ssize_t written = ::pwritev(fd, vector, count, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    offset += static_cast<uint64_t>(written);
    size_t left = static_cast<size_t>(written);
    while (count > 0 && left >= vector->iov_len) {
      left -= vector->iov_len;
      ++vector;
      --count;
    }
    if (count > 0) {
      vector->iov_base = static_cast<uint8_t*>(vector->iov_base) + left;
      vector->iov_len -= left;
    }
  }
  return 0;
}

// Reads exactly `size` bytes at `offset`. 0, ENODATA when the file ends
// first, or an errno.
int ReadAllAt(int fd, void* target, size_t size, uint64_t offset) {
  auto* bytes = static_cast<uint8_t*>(target);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return ENODATA;
    bytes += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return 0;
}

// The cheap part of I1..I2, checked by every operation before it uses the
// positions, so a header damaged while open never sends a write far into a
// file.
bool PositionsPlausible(const QueueControl& c, uint64_t ring_read, uint64_t ring_write,
                        uint64_t overflow_read, uint64_t overflow_write) {
  return ring_read <= ring_write && ring_write - ring_read <= c.ring_capacity &&
         overflow_read <= overflow_write;
}

// The four positions as one operation reads them.
struct Positions {
  uint64_t ring_read, ring_write, overflow_read, overflow_write;
};

// Reads the positions (REQUIRES: the control mutex is held); false when
// they are not plausible.
bool LoadPositions(const QueueControl& c, Positions* p) {
  p->ring_read = c.ring_read.load(std::memory_order_relaxed);
  p->ring_write = c.ring_write.load(std::memory_order_acquire);
  p->overflow_read = c.overflow_read.load(std::memory_order_relaxed);
  p->overflow_write = c.overflow_write.load(std::memory_order_acquire);
  return PositionsPlausible(c, p->ring_read, p->ring_write, p->overflow_read, p->overflow_write);
}

}  // namespace

// ---- Open and close -------------------------------------------------------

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
  result = ResolveSharedAccess(&access);
  if (result == 0) result = EnsureQueueFolder(folder, access);
  bool created = false;
  if (result == 0) result = OpenOrCreateQueueFile(paths_.control, access, &control_fd_, &created);
  if (result != 0) {
    Close();
    return result;
  }
  int err = LockByte(control_fd_.get(), F_WRLCK, kOpeningByte, true);
  if (err != 0) {
    Close();
    return HresultFromErrno(err);
  }
  err = LockByte(control_fd_.get(), F_WRLCK, kPresenceByte, false);
  const bool alone = err == 0;
  if (err != 0 && err != EAGAIN && err != EACCES) {
    Close();
    return HresultFromErrno(err);
  }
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
    Close();
    damaged_ = damaged;
    return result;
  }
  LockByte(control_fd_.get(), F_UNLCK, kOpeningByte, false);
  return 0;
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
    result = IsUnsetControl(*control_) ? SetUpNewQueue(file_size, record_size) : RecoverAlone();
  } else {
    result = CheckWhileShared();
  }
  if (result != 0) return result;

  result = ring_map_.Map(primary_fd_.get(), static_cast<size_t>(control_->ring_capacity));
  if (result != 0) return result;
  append_limit_ = std::min(static_cast<uint32_t>(record_size), control_->max_record_size);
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
  control_->records_received.store(0, std::memory_order_relaxed);
  const int32_t result = InitSharedRobustMutex(&control_->mutex);
  if (result != 0) return result;
  // Last: a creator that dies before this leaves an unset header, which
  // the next lone opener sets up again.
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
  return CheckControlPositions(*control_, OverflowFileSize());
}

void QueueStore::Close() {
  ring_map_.Reset();
  control_map_.Reset();
  control_ = nullptr;
  overflow_fd_.Reset();
  primary_fd_.Reset();
  control_fd_.Reset();  // drops both locks
  append_limit_ = 0;
}

// ---- Locking and recovery -------------------------------------------------

int32_t QueueStore::Lock(RobustLock& lock) {
  if (!lock.held()) return lock.error();
  if (lock.outcome() == RobustLock::Outcome::kHeldOwnerDied) {
    const int32_t repaired = RepairAfterDeath();
    // Consistent either way: a damaged queue is reported by the checks of
    // every later operation, and a purge can still make it usable.
    lock.MarkConsistent();
    if (repaired != 0) return Damaged();
  }
  return 0;
}

int32_t QueueStore::RepairAfterDeath() {
  if (RepairInterruptedSteps(control_)) TruncateOverflow();
  return CheckControlPositions(*control_, OverflowFileSize());
}

uint64_t QueueStore::OverflowFileSize() const {
  const int64_t size = FileSize(overflow_fd_.get());
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

void QueueStore::TruncateOverflow() {
  // A failure leaves stale bytes past the (zero) positions, which later
  // appends overwrite; nothing reads them.
  if (OverflowFileSize() != 0) (void)::ftruncate(overflow_fd_.get(), 0);
}

int32_t QueueStore::Damaged() {
  damaged_ = true;
  return kQvDamaged;
}

// ---- Ring copies ----------------------------------------------------------

void QueueStore::CopyIntoRing(uint64_t position, const void* source, size_t size) {
  const uint64_t capacity = control_->ring_capacity;
  const size_t offset = static_cast<size_t>(position % capacity);
  const size_t first = std::min(size, static_cast<size_t>(capacity - offset));
  std::memcpy(ring_map_.data() + offset, source, first);
  std::memcpy(ring_map_.data(), static_cast<const uint8_t*>(source) + first, size - first);
}

void QueueStore::CopyOutOfRing(uint64_t position, void* target, size_t size) const {
  const uint64_t capacity = control_->ring_capacity;
  const size_t offset = static_cast<size_t>(position % capacity);
  const size_t first = std::min(size, static_cast<size_t>(capacity - offset));
  std::memcpy(target, ring_map_.data() + offset, first);
  std::memcpy(static_cast<uint8_t*>(target) + first, ring_map_.data(), size - first);
}

// ---- Operations -----------------------------------------------------------

void QueueStore::FillFigures(QueueFigures* figures) const {
  const uint64_t ring_read = control_->ring_read.load(std::memory_order_relaxed);
  const uint64_t ring_write = control_->ring_write.load(std::memory_order_relaxed);
  const uint64_t overflow_read = control_->overflow_read.load(std::memory_order_relaxed);
  const uint64_t overflow_write = control_->overflow_write.load(std::memory_order_relaxed);
  const uint64_t sent = control_->records_sent.load(std::memory_order_relaxed);
  const uint64_t received = control_->records_received.load(std::memory_order_relaxed);
  figures->state = damaged_ ? kQvStateDamaged
                            : (overflow_read < overflow_write ? kQvStateOverflow : kQvStateRing);
  figures->ring_used = ring_write - ring_read;
  figures->ring_capacity = control_->ring_capacity;
  figures->overflow_unread = overflow_write - overflow_read;
  figures->overflow_size = overflow_write;
  figures->records_waiting = sent > received ? sent - received : 0;
}

int32_t QueueStore::Append(const void* record, uint32_t length, QueueFigures* figures) {
  if (control_ == nullptr) return NotOpen();
  if (record == nullptr || length == 0 || length > append_limit_) return kE_INVALIDARG;
  FrameHeader header{length, FrameCheck(record, length)};
  RobustLock lock(&control_->mutex);
  const int32_t locked = Lock(lock);
  if (locked != 0) return locked;

  Positions at;
  if (!LoadPositions(*control_, &at)) return Damaged();
  const uint64_t ring_read = at.ring_read, ring_write = at.ring_write;
  const uint64_t overflow_read = at.overflow_read, overflow_write = at.overflow_write;
  const uint64_t frame = kFrameHeaderSize + length;
  const bool overflow_in_use = overflow_read < overflow_write;
  if (!overflow_in_use && control_->ring_capacity - (ring_write - ring_read) >= frame) {
    CopyIntoRing(ring_write, &header, sizeof header);
    CopyIntoRing(ring_write + sizeof header, record, length);
    QueueCrashPointReached(QueueCrashPoint::kSendBeforePublish);
    // Release: the frame's bytes are in memory before the position that
    // makes them readable.
    control_->ring_write.store(ring_write + frame, std::memory_order_release);
  } else {
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(record), length}};
    const int err = WriteAllAt(overflow_fd_.get(), parts, 2, overflow_write);
    if (err != 0) return HresultFromErrno(err);
    QueueCrashPointReached(QueueCrashPoint::kSendBeforePublish);
    control_->overflow_write.store(overflow_write + frame, std::memory_order_release);
  }
  control_->records_sent.fetch_add(1, std::memory_order_relaxed);
  if (figures != nullptr) FillFigures(figures);
  return 0;
}

int32_t QueueStore::Take(void* buffer, uint32_t max_length, uint32_t* length) {
  *length = 0;
  if (control_ == nullptr) return NotOpen();
  if (buffer == nullptr && max_length > 0) return kE_POINTER;
  RobustLock lock(&control_->mutex);
  const int32_t locked = Lock(lock);
  if (locked != 0) return locked;
  Positions at;
  if (!LoadPositions(*control_, &at)) return Damaged();
  // The ring first: by I3 it holds the older records.
  if (at.ring_read != at.ring_write) return TakeFromRing(buffer, max_length, length);
  if (at.overflow_read < at.overflow_write) return TakeFromOverflow(buffer, max_length, length);
  return 0;
}

int32_t QueueStore::TakeFromRing(void* buffer, uint32_t max_length, uint32_t* length) {
  const uint64_t read = control_->ring_read.load(std::memory_order_relaxed);
  const uint64_t available = control_->ring_write.load(std::memory_order_relaxed) - read;
  FrameHeader header;
  if (available < sizeof header) return Damaged();
  CopyOutOfRing(read, &header, sizeof header);
  if (header.length == 0 || header.length > control_->max_record_size ||
      sizeof header + header.length > available) {
    return Damaged();
  }
  std::vector<uint8_t> whole;
  uint8_t* target = static_cast<uint8_t*>(buffer);
  if (header.length > max_length) {
    // A record longer than the caller's buffer: still checked whole, then
    // cut to the buffer.
    whole.resize(header.length);
    target = whole.data();
  }
  CopyOutOfRing(read + sizeof header, target, header.length);
  if (FrameCheck(target, header.length) != header.check) return Damaged();
  if (target != buffer && max_length > 0) std::memcpy(buffer, target, max_length);
  QueueCrashPointReached(QueueCrashPoint::kReceiveBeforeCommit);
  // The commit: from here the record is the caller's.
  control_->ring_read.store(read + sizeof header + header.length, std::memory_order_release);
  control_->records_received.fetch_add(1, std::memory_order_relaxed);
  *length = header.length;
  return 0;
}

int32_t QueueStore::TakeFromOverflow(void* buffer, uint32_t max_length, uint32_t* length) {
  const uint64_t read = control_->overflow_read.load(std::memory_order_relaxed);
  const uint64_t write = control_->overflow_write.load(std::memory_order_relaxed);
  FrameHeader header;
  if (write - read < sizeof header) return Damaged();
  int err = ReadAllAt(overflow_fd_.get(), &header, sizeof header, read);
  if (err == ENODATA) return Damaged();
  if (err != 0) return HresultFromErrno(err);
  if (header.length == 0 || header.length > control_->max_record_size ||
      sizeof header + header.length > write - read) {
    return Damaged();
  }
  std::vector<uint8_t> whole;
  uint8_t* target = static_cast<uint8_t*>(buffer);
  if (header.length > max_length) {
    whole.resize(header.length);
    target = whole.data();
  }
  err = ReadAllAt(overflow_fd_.get(), target, header.length, read + sizeof header);
  if (err == ENODATA) return Damaged();
  if (err != 0) return HresultFromErrno(err);
  if (FrameCheck(target, header.length) != header.check) return Damaged();
  if (target != buffer && max_length > 0) std::memcpy(buffer, target, max_length);
  QueueCrashPointReached(QueueCrashPoint::kReceiveBeforeCommit);
  const uint64_t next = read + sizeof header + header.length;
  control_->overflow_read.store(next, std::memory_order_release);
  control_->records_received.fetch_add(1, std::memory_order_relaxed);
  *length = header.length;
  if (next == write) {
    // Drained (and, by I3, so is the ring): back to the ring. The order of
    // the two stores is what RepairInterruptedSteps relies on.
    control_->overflow_write.store(0, std::memory_order_release);
    QueueCrashPointReached(QueueCrashPoint::kOverflowResetHalfway);
    control_->overflow_read.store(0, std::memory_order_release);
    QueueCrashPointReached(QueueCrashPoint::kOverflowBeforeTruncate);
    TruncateOverflow();
  }
  return 0;
}

int32_t QueueStore::Purge() {
  if (control_ == nullptr) return NotOpen();
  RobustLock lock(&control_->mutex);
  // A purge is also the way out of a damaged queue, so it goes on after a
  // failed repair as long as it holds the mutex.
  if (!lock.held()) return lock.error();
  if (lock.outcome() == RobustLock::Outcome::kHeldOwnerDied) lock.MarkConsistent();
  control_->ring_read.store(control_->ring_write.load(std::memory_order_relaxed),
                            std::memory_order_release);
  control_->overflow_write.store(0, std::memory_order_release);
  control_->overflow_read.store(0, std::memory_order_release);
  control_->records_received.store(control_->records_sent.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
  TruncateOverflow();
  damaged_ = false;
  return 0;
}

int32_t QueueStore::Figures(QueueFigures* figures) {
  if (control_ == nullptr) return NotOpen();
  RobustLock lock(&control_->mutex);
  const int32_t locked = Lock(lock);
  if (locked != 0) return locked;
  FillFigures(figures);
  return 0;
}

int32_t QueueStore::Flush() {
  if (control_ == nullptr) return NotOpen();
  int32_t result = ring_map_.Sync();
  const int32_t control_result = control_map_.Sync();
  if (result == 0) result = control_result;
  if (::fdatasync(overflow_fd_.get()) != 0 && result == 0) result = HresultFromErrno(errno);
  return result;
}

}  // namespace krel::platform
