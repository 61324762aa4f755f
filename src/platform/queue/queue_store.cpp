// The queue's operations: append, take, purge, figures, and the recovery
// after a process died holding the mutex. Opening and removal are in
// queue_store_open.cpp.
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
#include "platform/queue/queue_file_ops.h"
#include "platform/queue/queue_frame.h"
#include "platform/queue/qv_interfaces.h"
#include "platform/queue/qv_results.h"
#include "platform/queue/robust_mutex.h"

namespace krel::platform {

using queue_files::FileSize;

namespace {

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
bool PositionsPlausible(uint64_t ring_capacity, uint64_t ring_read, uint64_t ring_write,
                        uint64_t overflow_read, uint64_t overflow_write) {
  return ring_read <= ring_write && ring_write - ring_read <= ring_capacity &&
         overflow_read <= overflow_write;
}

// The four positions as one operation reads them.
struct Positions {
  uint64_t ring_read, ring_write, overflow_read, overflow_write;
};

// Reads the positions (REQUIRES: the control mutex is held); false when
// they are not plausible for a ring of `ring_capacity` bytes.
bool LoadPositions(const QueueControl& c, uint64_t ring_capacity, Positions* p) {
  p->ring_read = c.ring_read.load(std::memory_order_relaxed);
  p->ring_write = c.ring_write.load(std::memory_order_acquire);
  p->overflow_read = c.overflow_read.load(std::memory_order_relaxed);
  p->overflow_write = c.overflow_write.load(std::memory_order_acquire);
  return PositionsPlausible(ring_capacity, p->ring_read, p->ring_write, p->overflow_read,
                            p->overflow_write);
}

}  // namespace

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

int32_t QueueStore::CheckLive() {
  if (IsRemovedControl(*control_)) return kQvRemoved;
  // The fixed fields as the open found them: a header overwritten since
  // is refused, so the store lets go of it and a later lone opener can
  // set the files aside.
  if (control_->magic.load(std::memory_order_relaxed) != kControlMagic) return Damaged();
  if (control_->format_version != kControlFormatVersion) {
    damaged_ = true;
    return kQvBadVersion;
  }
  // The ring as mapped and the records as checked at open: every copy and
  // every bound below goes by these, never by the page, which anyone
  // with access to the file can rewrite.
  if (control_->ring_capacity != ring_capacity_ || control_->max_record_size != max_record_size_) {
    return Damaged();
  }
  return 0;
}

// ---- Ring copies ----------------------------------------------------------

void QueueStore::CopyIntoRing(uint64_t position, const void* source, size_t size) {
  const uint64_t capacity = ring_capacity_;
  const size_t offset = static_cast<size_t>(position % capacity);
  const size_t first = std::min(size, static_cast<size_t>(capacity - offset));
  std::memcpy(ring_map_.data() + offset, source, first);
  std::memcpy(ring_map_.data(), static_cast<const uint8_t*>(source) + first, size - first);
}

void QueueStore::CopyOutOfRing(uint64_t position, void* target, size_t size) const {
  const uint64_t capacity = ring_capacity_;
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
  figures->ring_capacity = ring_capacity_;
  figures->overflow_unread = overflow_write - overflow_read;
  figures->overflow_size = overflow_write;
  figures->records_waiting = sent > received ? sent - received : 0;
}

int32_t QueueStore::Append(const void* record, uint32_t length, QueueFigures* figures) {
  if (control_ == nullptr) return NotOpen();
  if (record == nullptr || length == 0 || length > append_limit_) return kE_INVALIDARG;
  FrameHeader header{length, FrameCheck(record, length)};
  RobustLock lock(&control_->mutex);
  int32_t locked = Lock(lock);
  if (locked == 0) locked = CheckLive();
  if (locked != 0) return locked;

  Positions at;
  if (!LoadPositions(*control_, ring_capacity_, &at)) return Damaged();
  const uint64_t ring_read = at.ring_read, ring_write = at.ring_write;
  const uint64_t overflow_read = at.overflow_read, overflow_write = at.overflow_write;
  const uint64_t frame = kFrameHeaderSize + length;
  const bool overflow_in_use = overflow_read < overflow_write;
  if (!overflow_in_use && ring_capacity_ - (ring_write - ring_read) >= frame) {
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
  int32_t locked = Lock(lock);
  if (locked == 0) locked = CheckLive();
  if (locked != 0) return locked;
  Positions at;
  if (!LoadPositions(*control_, ring_capacity_, &at)) return Damaged();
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
  if (header.length == 0 || header.length > max_record_size_ ||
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
  if (header.length == 0 || header.length > max_record_size_ ||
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
  PurgeLocked();
  return 0;
}

void QueueStore::PurgeLocked() {
  control_->ring_read.store(control_->ring_write.load(std::memory_order_relaxed),
                            std::memory_order_release);
  control_->overflow_write.store(0, std::memory_order_release);
  control_->overflow_read.store(0, std::memory_order_release);
  control_->records_received.store(control_->records_sent.load(std::memory_order_relaxed),
                                   std::memory_order_relaxed);
  TruncateOverflow();
  damaged_ = false;
}

int32_t QueueStore::Figures(QueueFigures* figures) {
  if (control_ == nullptr) return NotOpen();
  RobustLock lock(&control_->mutex);
  int32_t locked = Lock(lock);
  if (locked == 0) locked = CheckLive();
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
