// The control file of a queue: its format, its invariants and their checks.
//
// The control file is one 4096-byte page, mapped by every process that has
// the queue open. It says where the records are; the records themselves
// are in the primary ring and the overflow file (queue_frame.h).
//
// | offset | size | field               | meaning                                  |
// |--------|------|---------------------|------------------------------------------|
// | 0      | 4    | magic               | kControlMagic once the file is set up    |
// | 4      | 4    | format_version      | kControlFormatVersion                    |
// | 8      | 4    | max_record_size     | largest record, from the creating Open   |
// | 12     | 4    | reserved0           | 0                                        |
// | 16     | 8    | ring_capacity       | bytes of ring; the primary file's size   |
// | 24     | 8    | ring_read           | bytes ever taken out of the ring         |
// | 32     | 8    | ring_write          | bytes ever published into the ring       |
// | 40     | 8    | overflow_read       | offset of the next unread overflow frame |
// | 48     | 8    | overflow_write      | end of the published overflow frames     |
// | 56     | 8    | records_sent        | advisory count of Sends                  |
// | 64     | 8    | records_received    | advisory count of Receives               |
// | 72     | 4    | removed             | 1 once the files left their names (I5)   |
// | 76     | 52   | reserved1           | 0                                        |
// | 128    | 64   | mutex               | robust, process-shared pthread mutex     |
// | 192    | 3904 | reserved2           | 0                                        |
//
// Invariants (hold whenever the mutex is free, and are checked on open and
// after a holder died):
//   I1 ring_read <= ring_write and ring_write - ring_read <= ring_capacity;
//      the bytes in between, taken modulo ring_capacity, are whole frames.
//   I2 overflow_read <= overflow_write <= the overflow file's size; the
//      bytes in between are whole frames.
//   I3 while the overflow file holds unread frames (overflow_read <
//      overflow_write) nothing is written to the ring, so every overflow
//      record is newer than every ring record and the reader drains the
//      ring first.
//   I4 when the last overflow frame is taken, both overflow positions go
//      back to 0 and the file is truncated to 0 bytes.
//   I5 removed set means the three files have left their names, or are
//      leaving them: removed at the end of a subscription, or set aside as
//      damaged. Only a process that holds the opening lock (queue_store.h)
//      and either the mutex or the queue alone writes it, so no other store
//      sees it change back: a remover sets it, under the mutex, before the
//      names go, and takes it back in the same hold if the system refuses
//      to delete them; a lone opener that set damaged files aside sets it
//      on their page afterwards. A store that finds it set under the mutex
//      uses the files no more: nobody will read them again, and the names
//      may already hold a new queue. A lone opener that finds it set on a
//      header still under the name (its remover died before the names
//      went) sets the queue up afresh, which clears it.
//
// Every position moves by one aligned 8-byte atomic store, and only after
// the bytes it covers are written (or copied out), so a process killed at
// any instruction leaves the positions describing whole frames. The one
// two-store step, the overflow reset of I4, stores overflow_write = 0
// first: a reset cut short shows as overflow_write == 0 < overflow_read,
// which RepairInterruptedSteps completes (that state arises no other way).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace krel::platform {

// "KRQC" in little-endian byte order.
inline constexpr uint32_t kControlMagic = 0x4351524Bu;
inline constexpr uint32_t kControlFormatVersion = 1;
// One page: the size of the file and of its mapping.
inline constexpr size_t kControlFileSize = 4096;

struct QueueControl {
  // kControlMagic once the file is set up; written last at creation
  std::atomic<uint32_t> magic;
  // kControlFormatVersion
  uint32_t format_version;
  // largest record the queue was created for, 1..kQvMaxRecordSize
  uint32_t max_record_size;
  // 0
  uint32_t reserved0;
  // bytes of ring; equal to the primary file's size
  uint64_t ring_capacity;
  // bytes ever taken out of the ring (monotonic)
  std::atomic<uint64_t> ring_read;
  // bytes ever published into the ring (monotonic)
  std::atomic<uint64_t> ring_write;
  // offset in the overflow file of the next unread frame
  std::atomic<uint64_t> overflow_read;
  // end of the published frames in the overflow file
  std::atomic<uint64_t> overflow_write;
  // Sends that published a record (advisory: a crash may skip a count)
  std::atomic<uint64_t> records_sent;
  // Receives that took a record out (advisory, as records_sent)
  std::atomic<uint64_t> records_received;
  // 1 once the files were removed or set aside (I5); 0 before
  std::atomic<uint32_t> removed;
  // 0
  uint8_t reserved1[52];
  // guards every field above except magic (removed: see I5); robust,
  // process-shared
  alignas(64) pthread_mutex_t mutex;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint64_t>) == 8);
static_assert(offsetof(QueueControl, magic) == 0);
static_assert(offsetof(QueueControl, format_version) == 4);
static_assert(offsetof(QueueControl, max_record_size) == 8);
static_assert(offsetof(QueueControl, ring_capacity) == 16);
static_assert(offsetof(QueueControl, ring_read) == 24);
static_assert(offsetof(QueueControl, ring_write) == 32);
static_assert(offsetof(QueueControl, overflow_read) == 40);
static_assert(offsetof(QueueControl, overflow_write) == 48);
static_assert(offsetof(QueueControl, records_sent) == 56);
static_assert(offsetof(QueueControl, records_received) == 64);
static_assert(offsetof(QueueControl, removed) == 72);
static_assert(offsetof(QueueControl, reserved1) == 76);
static_assert(offsetof(QueueControl, mutex) == 128);
static_assert(sizeof(pthread_mutex_t) <= 64);
static_assert(sizeof(QueueControl) <= kControlFileSize);

// Whether a header that is all zero (a control file created but never set
// up, its creator gone) should be set up afresh.
bool IsUnsetControl(const QueueControl& control);

// Whether the files were removed or set aside (I5).
inline bool IsRemovedControl(const QueueControl& control) {
  return control.removed.load(std::memory_order_acquire) != 0;
}

// Checks the fixed fields: 0, kQvBadVersion for another version, kQvDamaged
// for a wrong magic, record size or a ring that is not `primary_size`.
int32_t CheckControlFormat(const QueueControl& control, uint64_t primary_size);

// Completes a step that a dead process left half done (the overflow reset
// of I4). Returns true when the overflow file should now be truncated to 0.
// REQUIRES: the mutex held (or no other process has the queue open).
bool RepairInterruptedSteps(QueueControl* control);

// Checks I1 and I2 against the overflow file's size: 0 or kQvDamaged.
// REQUIRES: as RepairInterruptedSteps.
int32_t CheckControlPositions(const QueueControl& control, uint64_t overflow_size);

}  // namespace krel::platform
