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

// Rounds of a Take that lost its swap (rule R of queue_control.h). Each
// lost round is a record another reader took or a purge dropped, so a
// reader that loses this many in a row is being outrun by a busy rival:
// the role holder then takes the mutex, which leaves it no rival; a reader
// under the mutex, whose one rival is the holder, reports the queue busy.
constexpr int kRaceRounds = 1000;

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

// ---- Roles ------------------------------------------------------------------

bool QueueStore::HoldsRole(bool* held, off_t byte) {
  if (*held) return true;
  // Never waited for: a role another store holds stays with it for as long
  // as that store has the queue open.
  if (queue_files::LockByte(control_fd_.get(), F_WRLCK, byte, false) != 0) return false;
  *held = true;
  return true;
}

// ---- Operations -----------------------------------------------------------

void QueueStore::RecentFigures(QueueFigures* figures, bool with_reader_side) const {
  const uint64_t overflow_read = control_->overflow_read.load(std::memory_order_relaxed);
  const uint64_t overflow_write = control_->overflow_write.load(std::memory_order_relaxed);
  *figures = QueueFigures{};
  figures->state = damaged_ ? kQvStateDamaged
                            : (overflow_read < overflow_write ? kQvStateOverflow : kQvStateRing);
  figures->ring_capacity = ring_capacity_;
  // A reset cut short (overflow_write 0, overflow_read not yet) holds nothing.
  figures->overflow_unread = overflow_write > overflow_read ? overflow_write - overflow_read : 0;
  figures->overflow_size = overflow_write;
  if (!with_reader_side) return;
  const RingPositions ring = LoadRingPositions(*control_);
  figures->ring_used =
      ring.write > ring.read_after ? std::min(ring.write - ring.read_after, ring_capacity_) : 0;
  const uint64_t sent = RecordsSent();
  const uint64_t received = control_->records_received.load(std::memory_order_relaxed);
  figures->records_waiting = sent > received ? sent - received : 0;
}

int32_t QueueStore::Append(const void* record, uint32_t length) {
  if (control_ == nullptr) return NotOpen();
  if (record == nullptr || length == 0 || length > append_limit_) return kE_INVALIDARG;
  const int32_t live = CheckLive();
  if (live != 0) return live;
  const FrameHeader header{length, FrameCheck(record, length)};
  int32_t result = 0;
  if (HoldsRole(&writer_role_, queue_files::kWriterRoleByte) &&
      TryAppendToRing(header, record, &result)) {
    return result;
  }
  return AppendLocked(header, record);
}

void QueueStore::CountSend() {
  // Each count has one mover at a time: the holder, or whoever holds the
  // mutex (queue_control.h).
  std::atomic<uint64_t>& count = writer_role_ ? control_->records_sent
                                              : control_->records_sent_more;
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint64_t QueueStore::RecordsSent() const {
  return control_->records_sent.load(std::memory_order_relaxed) +
         control_->records_sent_more.load(std::memory_order_relaxed);
}

bool QueueStore::RingHasRoom(uint64_t write, uint64_t frame) const {
  const uint64_t read = known_ring_read_;
  return read <= write && write - read <= ring_capacity_ &&
         ring_capacity_ - (write - read) >= frame;
}

bool QueueStore::TryAppendToRing(const FrameHeader& header, const void* record, int32_t* result) {
  // I3: the ring only while the overflow file holds nothing.
  if (control_->overflow_write.load(std::memory_order_acquire) != 0) return false;
  // Rule W: this store is the only one that moves it.
  const uint64_t write = control_->ring_write.load(std::memory_order_acquire);
  const uint64_t frame = sizeof header + header.length;
  if (!RingHasRoom(write, frame)) {
    // What was known of the reader is a lower bound (ring_read only
    // grows); only a ring that looks full is worth a look at the reader's
    // line, which the reader keeps changing.
    known_ring_read_ = control_->ring_read.load(std::memory_order_acquire);
    // Loaded after ring_write, which nobody else moves: out of I1 only if
    // damaged.
    if (known_ring_read_ > write || write - known_ring_read_ > ring_capacity_) {
      *result = Damaged();
      return true;
    }
    if (!RingHasRoom(write, frame)) return false;
  }
  QueueCrashPointReached(QueueCrashPoint::kSendRingChosen);
  CopyIntoRing(write, &header, sizeof header);
  CopyIntoRing(write + sizeof header, record, header.length);
  QueueCrashPointReached(QueueCrashPoint::kSendBeforePublish);
  // Release: the frame's bytes are in memory before the position that
  // makes them readable.
  control_->ring_write.store(write + frame, std::memory_order_release);
  CountSend();
  *result = 0;
  return true;
}

int32_t QueueStore::AppendLocked(const FrameHeader& header, const void* record) {
  RobustLock lock(&control_->mutex);
  int32_t locked = Lock(lock);
  if (locked == 0) locked = CheckLive();
  if (locked != 0) return locked;
  // The overflow file may have drained while this store waited.
  int32_t result = 0;
  if (writer_role_ && TryAppendToRing(header, record, &result)) return result;
  // Rule O: the mutex makes these two still.
  const uint64_t overflow_read = control_->overflow_read.load(std::memory_order_relaxed);
  const uint64_t overflow_write = control_->overflow_write.load(std::memory_order_relaxed);
  if (overflow_read > overflow_write) return Damaged();
  iovec parts[2] = {{const_cast<FrameHeader*>(&header), sizeof header},
                    {const_cast<void*>(record), header.length}};
  const int err = WriteAllAt(overflow_fd_.get(), parts, 2, overflow_write);
  if (err != 0) return HresultFromErrno(err);
  QueueCrashPointReached(QueueCrashPoint::kSendBeforePublish);
  control_->overflow_write.store(overflow_write + sizeof header + header.length,
                                 std::memory_order_release);
  CountSend();
  return 0;
}

int32_t QueueStore::Take(void* buffer, uint32_t max_length, uint32_t* length) {
  *length = 0;
  if (control_ == nullptr) return NotOpen();
  if (buffer == nullptr && max_length > 0) return kE_POINTER;
  const int32_t live = CheckLive();
  if (live != 0) return live;
  if (HoldsRole(&reader_role_, queue_files::kReaderRoleByte)) {
    uint64_t overflow_end = 0;
    switch (TakeFromRingInRounds(buffer, max_length, length, &overflow_end)) {
      case RingTake::kTaken:
        return 0;
      case RingTake::kDamaged:
        return Damaged();
      case RingTake::kEmpty:
        // Nothing in the overflow file either: empty, without the mutex.
        if (overflow_end == 0) return 0;
        QueueCrashPointReached(QueueCrashPoint::kReceiveBeforeOverflow);
        break;
      case RingTake::kRaced:
        // Outrun every round: under the mutex this store has no rival.
        break;
    }
  }
  return TakeLocked(buffer, max_length, length);
}

int32_t QueueStore::TakeLocked(void* buffer, uint32_t max_length, uint32_t* length) {
  RobustLock lock(&control_->mutex);
  int32_t locked = Lock(lock);
  if (locked == 0) locked = CheckLive();
  if (locked != 0) return locked;
  uint64_t overflow_end = 0;
  switch (TakeFromRingInRounds(buffer, max_length, length, &overflow_end)) {
    case RingTake::kTaken:
      return 0;
    case RingTake::kDamaged:
      return Damaged();
    case RingTake::kEmpty:
      // Found empty under the mutex, so older than anything in the
      // overflow file (I3); a look without the mutex would not do.
      return overflow_end != 0 ? TakeFromOverflow(buffer, max_length, length) : 0;
    case RingTake::kRaced:
      break;
  }
  return HresultFromWin32(kErrorBusy);
}

QueueStore::RingTake QueueStore::TakeFromRingInRounds(void* buffer, uint32_t max_length,
                                                      uint32_t* length, uint64_t* overflow_end) {
  for (int round = 0; round < kRaceRounds; ++round) {
    const RingTake outcome = TryTakeFromRing(buffer, max_length, length, overflow_end);
    if (outcome != RingTake::kRaced) return outcome;
  }
  return RingTake::kRaced;
}

QueueStore::RingTake QueueStore::SuspectRing(uint64_t read) const {
  // Rule C: the copy and checks before the second look at ring_read.
  std::atomic_thread_fence(std::memory_order_acquire);
  return control_->ring_read.load(std::memory_order_relaxed) != read ? RingTake::kRaced
                                                                     : RingTake::kDamaged;
}

QueueStore::RingTake QueueStore::TryTakeFromRing(void* buffer, uint32_t max_length,
                                                 uint32_t* length, uint64_t* overflow_end) {
  const uint64_t read = control_->ring_read.load(std::memory_order_acquire);
  if (known_ring_write_ <= read) {
    // Nothing left of what was known: only now is the writer's line worth
    // a look.
    known_ring_write_ = control_->ring_write.load(std::memory_order_acquire);
    if (known_ring_write_ == read) {
      *overflow_end = control_->overflow_write.load(std::memory_order_acquire);
      return RingTake::kEmpty;
    }
  }
  // ring_write was loaded after ring_read (now or earlier), and it only
  // grows, so a sound queue has it at or past `read`; and no more than a
  // ring ahead unless ring_read moved meanwhile.
  const uint64_t write = known_ring_write_;
  FrameHeader header;
  if (write < read || write - read > ring_capacity_ || write - read < sizeof header) {
    return SuspectRing(read);
  }
  const uint64_t available = write - read;
  CopyOutOfRing(read, &header, sizeof header);
  if (header.length == 0 || header.length > max_record_size_ ||
      sizeof header + header.length > available) {
    return SuspectRing(read);
  }
  QueueCrashPointReached(QueueCrashPoint::kReceiveHeaderRead);
  std::vector<uint8_t> whole;
  uint8_t* target = static_cast<uint8_t*>(buffer);
  if (header.length > max_length) {
    // A record longer than the caller's buffer: still checked whole, then
    // cut to the buffer.
    whole.resize(header.length);
    target = whole.data();
  }
  CopyOutOfRing(read + sizeof header, target, header.length);
  if (FrameCheck(target, header.length) != header.check) return SuspectRing(read);
  if (target != buffer && max_length > 0) std::memcpy(buffer, target, max_length);
  QueueCrashPointReached(QueueCrashPoint::kReceiveBeforeCommit);
  // The commit: from here the record is the caller's. A failed swap means
  // someone else moved ring_read since `read` was loaded, so the copy may
  // be of bytes already reused (rule C) and is dropped.
  uint64_t expected = read;
  if (!control_->ring_read.compare_exchange_strong(expected, read + sizeof header + header.length,
                                                   std::memory_order_acq_rel,
                                                   std::memory_order_relaxed)) {
    return RingTake::kRaced;
  }
  control_->records_received.fetch_add(1, std::memory_order_relaxed);
  *length = header.length;
  return RingTake::kTaken;
}

int32_t QueueStore::TakeFromOverflow(void* buffer, uint32_t max_length, uint32_t* length) {
  const uint64_t read = control_->overflow_read.load(std::memory_order_relaxed);
  const uint64_t write = control_->overflow_write.load(std::memory_order_relaxed);
  FrameHeader header;
  if (read > write || write - read < sizeof header) return Damaged();
  // The header and the record in one read, under the mutex, which the
  // writer waits for: as much as the published bytes and the largest
  // record allow, so that a sound frame is always read whole.
  const size_t most = static_cast<size_t>(
      std::min<uint64_t>(write - read, sizeof header + max_record_size_));
  if (overflow_frame_.size() < sizeof header + max_record_size_) {
    overflow_frame_.resize(sizeof header + max_record_size_);
  }
  const int err = ReadAllAt(overflow_fd_.get(), overflow_frame_.data(), most, read);
  if (err == ENODATA) return Damaged();
  if (err != 0) return HresultFromErrno(err);
  std::memcpy(&header, overflow_frame_.data(), sizeof header);
  if (header.length == 0 || header.length > max_record_size_ ||
      sizeof header + header.length > write - read) {
    return Damaged();
  }
  const uint8_t* record = overflow_frame_.data() + sizeof header;
  if (FrameCheck(record, header.length) != header.check) return Damaged();
  // A record longer than the caller's buffer: checked whole, cut to it.
  if (max_length > 0) std::memcpy(buffer, record, std::min(max_length, header.length));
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
  // Rule R: swapped from the value loaded to the end published after it.
  // A reader that takes a frame in between keeps it (the swap fails, and
  // the purge looks again, never sending ring_read back); one that had
  // copied a frame and not committed loses its own swap.
  for (;;) {
    uint64_t read = control_->ring_read.load(std::memory_order_acquire);
    const uint64_t end = control_->ring_write.load(std::memory_order_acquire);
    // Loaded in this order, ring_read past ring_write is damage, not a
    // race; the swap mends it too.
    if (read == end) break;
    QueueCrashPointReached(QueueCrashPoint::kPurgeBeforeSwap);
    if (control_->ring_read.compare_exchange_strong(read, end, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed)) {
      break;
    }
  }
  QueueCrashPointReached(QueueCrashPoint::kPurgeBetweenRingAndOverflow);
  // The two stores in the order RepairInterruptedSteps relies on (I4).
  control_->overflow_write.store(0, std::memory_order_release);
  control_->overflow_read.store(0, std::memory_order_release);
  control_->records_received.store(RecordsSent(), std::memory_order_relaxed);
  TruncateOverflow();
  damaged_ = false;
}

int32_t QueueStore::Figures(QueueFigures* figures) {
  if (control_ == nullptr) return NotOpen();
  RobustLock lock(&control_->mutex);
  int32_t locked = Lock(lock);
  if (locked == 0) locked = CheckLive();
  if (locked != 0) return locked;
  RecentFigures(figures, true);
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
