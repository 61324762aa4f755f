// The control file of a queue: its format, who may move which position and
// how, the invariants, and their checks.
//
// The control file is one 4096-byte page, mapped by every process that has
// the queue open. It says where the records are; the records themselves
// are in the primary ring and the overflow file (queue_frame.h).
//
// Format version 2. What a writer changes on every record and what a
// reader changes on every record sit in cache lines of their own, so that
// the two, on two cores, do not take a line from each other per record.
//
// | offset | size | field             | meaning                                   |
// |--------|------|-------------------|-------------------------------------------|
// | 0      | 4    | magic             | kControlMagic once the file is set up     |
// | 4      | 4    | format_version    | kControlFormatVersion                     |
// | 8      | 4    | max_record_size   | largest record, from the creating Open    |
// | 12     | 4    | removed           | 1 once the files left their names (I5)    |
// | 16     | 8    | ring_capacity     | bytes of ring; the primary file's size    |
// | 24     | 40   | reserved0         | 0                                         |
// | 64     | 8    | ring_write        | bytes ever published into the ring        |
// | 72     | 8    | records_sent      | advisory count of the writer's Sends      |
// | 80     | 48   | reserved1         | 0                                         |
// | 128    | 8    | ring_read         | bytes ever taken out of the ring          |
// | 136    | 8    | records_received  | advisory count of Receives                |
// | 144    | 48   | reserved2         | 0                                         |
// | 192    | 8    | overflow_read     | offset of the next unread overflow frame  |
// | 200    | 8    | overflow_write    | end of the published overflow frames      |
// | 208    | 8    | records_sent_more | advisory count of other writers' Sends    |
// | 216    | 40   | reserved3         | 0                                         |
// | 256    | 64   | mutex             | robust, process-shared pthread mutex      |
// | 320    | 3776 | reserved4         | 0                                         |
//
// Version 1 (every position under the mutex, at other offsets) is refused
// as any other version is (kQvBadVersion; a lone opener sets the files
// aside): its stores lock for every record and would not see a writer or
// reader that does not, so the two must never share a queue.
//
// Roles. One writer and one reader of a queue work without the mutex: the
// store holding the writer role and the store holding the reader role
// (exclusive open-file-description locks on kWriterRoleByte and
// kReaderRoleByte of the control file, queue_file_ops.h). A store asks for
// its role at its first Append or Take, never waiting; one that finds the
// role held works under the mutex and asks again at its next operation.
// The locks go with the descriptor, so a dead or closed holder frees its
// role at once. They belong to the open file description: a child forked
// from a holder that went on using the holder's objects would share the
// role, which is one more reason the library's children are fresh
// processes (fork before first use, or exec).
//
// Who moves what (the rules every operation keeps, with or without the
// mutex):
//   W  ring_write moves only by the writer-role holder (and by a set-up,
//      alone): one release store, after the frame's bytes are written.
//      Appending to the ring needs nothing else; a writer without the role
//      never touches the ring.
//   R  ring_read moves by compare-and-swap from the value its mover loaded
//      before it began: by a reader after it copied a frame out and checked
//      it, and by a purge. It only ever grows while the queue is open. A
//      reader whose swap fails has taken nothing (another reader took the
//      frame, or a purge dropped it) and starts again. Readers without the
//      role and purges hold the mutex, so a swap races only the holder's.
//   C  A copy out of the ring is believed only if ring_read did not move
//      while it was made: the writer reuses only bytes below ring_read (as
//      it last loaded it) + ring_capacity, so the bytes at ring_read cannot
//      change while ring_read stays. A frame whose checks fail while
//      ring_read moved is a lost race, never damage.
//   O  overflow_read, overflow_write and the overflow file change only
//      under the mutex. The lock-free sides only read overflow_write.
//
// Invariants (I1, I2, I4 and I6 hold whenever the mutex is free; all are
// checked on open and after a holder died):
//   I1 ring_read <= ring_write <= ring_read + ring_capacity; the bytes in
//      between, taken modulo ring_capacity, are whole frames. Loaded
//      without the mutex the two may come from different moments: see
//      LoadRingPositions.
//   I2 overflow_read <= overflow_write <= the overflow file's size; the
//      bytes in between are whole frames.
//   I3 Order. The writer appends to the ring only when it finds
//      overflow_write 0 (after publishing its previous record), so every
//      earlier record it put in the overflow file has been taken. A reader
//      takes from the overflow file only under the mutex, after finding
//      the ring empty under it: every overflow frame was appended under
//      that mutex after its writer's earlier ring frames were published,
//      so those are seen, and taken first. (A look without the mutex may
//      miss a ring frame published since, which is why it never leads
//      straight to the overflow file.) Hence the records of one writer come
//      out in the order it sent them, and so do any two whose Sends were
//      ordered (one returned before the other began, and something told
//      the second's writer so). With one writer it is the rule of version
//      1: while the overflow file holds unread frames nothing goes to the
//      ring. A second writer, without the role, appends to the overflow
//      file only.
//   I4 when the last overflow frame is taken, and on a purge, both overflow
//      positions go back to 0 and the file is truncated to 0 bytes.
//   I6 ring_read and ring_write stay below kRingPositionLimit. No queue
//      moves that much (2^63 bytes is 29 years at 10 GB/s), so a header
//      that says more was damaged; below it, a position plus a ring and a
//      frame never wraps round 2^64, which every sum above relies on.
//   I5 removed set means the three files have left their names, or are
//      leaving them: removed at the end of a subscription, or set aside as
//      damaged. Only a process that holds the opening lock (queue_store.h)
//      and either the mutex or the queue alone writes it, so no other store
//      sees it change back: a remover sets it, under the mutex, before the
//      names go, and takes it back in the same hold if the system refuses
//      to delete them; a lone opener that set damaged files aside sets it
//      on their page afterwards. A store that finds it set uses the files
//      no more: nobody will read them again, and the names may already
//      hold a new queue. The lock-free paths read it when they begin, so a
//      Send or Receive that overlaps a removal acts as if it came just
//      before it: its record goes with the emptied queue. A lone opener
//      that finds it set on a header still under the name (its remover
//      died before the names went) sets the queue up afresh, which clears
//      it.
//
// Purge (under the mutex): ring_read goes to ring_write by the swap of R,
// so a reader racing it either took its frame first or loses its swap;
// then the overflow file is emptied as in I4. A record published while a
// purge runs is kept or dropped whole, as if sent after or before it.
//
// Crashes. Every position moves by one aligned 8-byte atomic store or
// swap, and only after the bytes it covers are written (or copied out), so
// a process killed at any instruction leaves the positions describing
// whole frames. The overflow reset of I4 is two stores, overflow_write = 0
// first: a reset cut short shows as overflow_write == 0 < overflow_read,
// which RepairInterruptedSteps completes (that state arises no other way);
// lock-free sides meanwhile see an empty overflow file, which it is. A
// purge cut short before its swap leaves every record; one cut short
// between the ring and the overflow file leaves the overflow records, whole
// and in order.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace krel::platform {

// "KRQC" in little-endian byte order.
inline constexpr uint32_t kControlMagic = 0x4351524Bu;
inline constexpr uint32_t kControlFormatVersion = 2;
// One page: the size of the file and of its mapping.
inline constexpr size_t kControlFileSize = 4096;
// Ring positions are below this (I6).
inline constexpr uint64_t kRingPositionLimit = uint64_t{1} << 63;
// The line size the writer's, the reader's and the overflow fields are
// kept apart by.
inline constexpr size_t kControlLineSize = 64;

struct QueueControl {
  // kControlMagic once the file is set up; written last at creation
  std::atomic<uint32_t> magic;
  // kControlFormatVersion
  uint32_t format_version;
  // largest record the queue was created for, 1..kQvMaxRecordSize
  uint32_t max_record_size;
  // 1 once the files were removed or set aside (I5); 0 before
  std::atomic<uint32_t> removed;
  // bytes of ring; equal to the primary file's size
  uint64_t ring_capacity;
  // 0
  uint8_t reserved0[40];

  // The writer's line.
  // bytes ever published into the ring (monotonic; rule W)
  alignas(kControlLineSize) std::atomic<uint64_t> ring_write;
  // Sends of the writer-role holder that published a record (advisory: a
  // crash may skip a count). Only the holder moves it, by a plain store: a
  // locked add here would wait, on every Send, for this line to come back
  // from the reader, which keeps reading ring_write beside it.
  std::atomic<uint64_t> records_sent;
  // 0
  uint8_t reserved1[48];

  // The reader's line.
  // bytes ever taken out of the ring (monotonic while open; rule R)
  alignas(kControlLineSize) std::atomic<uint64_t> ring_read;
  // Receives that took a record out (advisory, as records_sent)
  std::atomic<uint64_t> records_received;
  // 0
  uint8_t reserved2[48];

  // The overflow file's line: changed under the mutex only (rule O).
  // offset in the overflow file of the next unread frame
  alignas(kControlLineSize) std::atomic<uint64_t> overflow_read;
  // end of the published frames in the overflow file
  std::atomic<uint64_t> overflow_write;
  // Sends of writers without the role (under the mutex; advisory as
  // records_sent, with which it adds up to every Send)
  std::atomic<uint64_t> records_sent_more;
  // 0
  uint8_t reserved3[40];

  // guards the overflow positions and file, purges, the removed mark (I5)
  // and repairs; robust, process-shared
  alignas(kControlLineSize) pthread_mutex_t mutex;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint64_t>) == 8);
static_assert(sizeof(std::atomic<uint32_t>) == 4);
static_assert(offsetof(QueueControl, magic) == 0);
static_assert(offsetof(QueueControl, format_version) == 4);
static_assert(offsetof(QueueControl, max_record_size) == 8);
static_assert(offsetof(QueueControl, removed) == 12);
static_assert(offsetof(QueueControl, ring_capacity) == 16);
static_assert(offsetof(QueueControl, reserved0) == 24);
static_assert(offsetof(QueueControl, ring_write) == 64);
static_assert(offsetof(QueueControl, records_sent) == 72);
static_assert(offsetof(QueueControl, ring_read) == 128);
static_assert(offsetof(QueueControl, records_received) == 136);
static_assert(offsetof(QueueControl, overflow_read) == 192);
static_assert(offsetof(QueueControl, overflow_write) == 200);
static_assert(offsetof(QueueControl, records_sent_more) == 208);
static_assert(offsetof(QueueControl, mutex) == 256);
static_assert(sizeof(pthread_mutex_t) <= kControlLineSize);
static_assert(sizeof(QueueControl) == 320);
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

// The ring's two positions loaded while others may move them: ring_read,
// then ring_write, then ring_read again. ring_read only grows, so at the
// moment ring_write was loaded ring_read lay between the two loads of it;
// I1 then bounds the pair either way (RingPositionsPlausible).
struct RingPositions {
  uint64_t read_before;
  uint64_t write;
  uint64_t read_after;
};
RingPositions LoadRingPositions(const QueueControl& control);

// I1 as far as such a load can tell: ring_read did not go back, and
// read_before <= write <= read_after + `ring_capacity`. A sound queue
// always passes, whoever moves the positions meanwhile.
inline bool RingPositionsPlausible(const RingPositions& p, uint64_t ring_capacity) {
  return p.read_before <= p.read_after && p.read_before <= p.write &&
         (p.write <= p.read_after || p.write - p.read_after <= ring_capacity);
}

// Completes a step that a dead process left half done (the overflow reset
// of I4). Returns true when the overflow file should now be truncated to 0.
// REQUIRES: the mutex held (or no other process has the queue open).
bool RepairInterruptedSteps(QueueControl* control);

// Checks I1, I2 and I6 against the overflow file's size: 0 or kQvDamaged.
// REQUIRES: as RepairInterruptedSteps (the lock-free sides may go on
// meanwhile; the check allows for them).
int32_t CheckControlPositions(const QueueControl& control, uint64_t overflow_size);

}  // namespace krel::platform
