// One open queue: its three files, its mappings and the operations on them.
//
// Each object of the component (queue, reader, writer) has its own store,
// so one process may hold several on the same queue. The store that holds
// the writer role appends to the ring, and the one that holds the reader
// role takes from it, without any lock; every other operation, and those
// two when the overflow file is in use, serialise on the control file's
// robust mutex (roles and rules in queue_control.h).
//
// Opening. Two open-file-description locks on the control file decide who
// may set the queue up or repair it: byte 1 is held exclusively for the
// length of an open, so opens never overlap; byte 0 is held shared by every
// store that has the queue open. An opener that gets byte 0 exclusively is
// alone: nobody else can be inside the mutex or hold a role, so it creates
// or repairs the files and sets the mutex up again (a mutex left locked by
// a process of an earlier boot would otherwise never come free). Both
// locks vanish with the descriptor, whatever way the process ends.
//
// Damage. An opener that is alone and finds the files failing their checks
// (a header of another version or not set up right, positions out of
// range, a file of the wrong size) sets the three files aside under a
// suffix and starts the queue afresh (queue_set_aside.h); one that is not
// alone reports the failure (kQvDamaged, kQvBadVersion), as do the
// operations of a store that finds it later.
//
// Removal. The files leave their names only while the opening lock is
// held, and the control file goes last; an opener therefore checks, once
// it holds that lock, that the control file's name still holds the file it
// opened, and starts again when it does not. A store that has the files
// open learns of their removal from the control page's removed mark (I5 in
// queue_control.h), which every operation reads when it begins, and then
// fails with kQvRemoved: its owner must open the queue again, which makes
// fresh files under the same names.
//
// The layout and invariants of the control file are in queue_control.h,
// the record frame in queue_frame.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/queue/mapped_file.h"
#include "platform/queue/queue_control.h"
#include "platform/queue/queue_frame.h"
#include "platform/queue/queue_paths.h"
#include "platform/queue/qv_results.h"
#include "platform/unique_fd.h"

namespace krel::platform {

// Figures of a queue.
struct QueueFigures {
  // QvQueueState
  int32_t state = 0;
  // bytes of frames in the ring
  uint64_t ring_used = 0;
  // bytes of ring
  uint64_t ring_capacity = 0;
  // bytes of unread frames in the overflow file
  uint64_t overflow_unread = 0;
  // the overflow file's published size in bytes (0 once drained)
  uint64_t overflow_size = 0;
  // records sent and not yet received (advisory)
  uint64_t records_waiting = 0;
};

class QueueStore {
 public:
  QueueStore() = default;
  ~QueueStore() { Close(); }
  QueueStore(const QueueStore&) = delete;
  QueueStore& operator=(const QueueStore&) = delete;

  // Opens queue `name` in `folder`, creating the folder and the files as
  // needed, or setting damaged ones aside (above); see IQvQueue::Open. The
  // paths are kept even when it fails.
  int32_t Open(const std::string& name, const std::string& folder, int32_t file_size,
               int32_t record_size, int32_t flags);
  // Closes the files; the paths stay known.
  void Close();
  // Empties the queue, marks it removed for every store that has it open
  // and deletes its three files (only those the names still hold), then
  // closes. When the system refuses to delete the primary file (a sticky
  // folder, another user's file) the queue stays, emptied and not marked,
  // and the result is that refusal. kQvRemoved when the files had gone
  // already: what the names hold now is another queue's, and is left.
  int32_t RemoveFiles();
  bool is_open() const { return control_ != nullptr; }
  // Set once an operation found the files damaged.
  bool damaged() const { return damaged_; }

  const QueueFilePaths& paths() const { return paths_; }
  const std::string& name() const { return name_; }
  const std::string& folder() const { return folder_; }
  int32_t opened_file_size() const { return opened_file_size_; }
  int32_t opened_record_size() const { return opened_record_size_; }

  // Append, Take and Figures fail with kQvRemoved once the files were
  // removed or set aside, and with kQvDamaged or kQvBadVersion when the
  // header no longer says what it said at open.
  //
  // Appends one record of `length` bytes. The first Append asks for the
  // writer role; without it every Append goes to the overflow file, under
  // the mutex (I3 of queue_control.h).
  int32_t Append(const void* record, uint32_t length);
  // Takes the oldest record out into `buffer` (at most `max_length` bytes
  // of it); *length is its full length, 0 when the queue is empty. The
  // first Take asks for the reader role; without it every Take holds the
  // mutex; should it lose a thousand races in a row to the holder, the
  // result is HRESULT_FROM_WIN32(ERROR_BUSY) with nothing taken, and the
  // caller tries again.
  int32_t Take(void* buffer, uint32_t max_length, uint32_t* length);
  // Discards every record (under the mutex; see Purge in queue_control.h).
  int32_t Purge();
  // The queue's figures, with the checks of an operation, under the mutex.
  int32_t Figures(QueueFigures* figures);
  // The figures as they are now, without the mutex: each a load of its
  // own, so recent rather than of one instant. `with_reader_side` adds the
  // ring bytes in use and the records waiting, which read the reader's
  // line (a writer that asks on every Send pulls that line across).
  // REQUIRES: open.
  void RecentFigures(QueueFigures* figures, bool with_reader_side) const;
  // Forces the files to disk.
  int32_t Flush();

 private:
  int32_t OpenFiles(const std::string& name, const std::string& folder, int32_t file_size,
                    int32_t record_size, int32_t flags);
  // One round of an open; *again when the round must be done again: the
  // control file's name changed hands while it waited, or it set damaged
  // files aside (which it does only while *may_set_aside, then clears it).
  int32_t OpenOnce(int32_t file_size, int32_t record_size, const SharedAccess& access,
                   bool* may_set_aside, bool* again);
  // Sets the damaged files aside (queue_set_aside.h), closes and writes
  // the notice; false, with nothing moved, when a rename failed.
  // REQUIRES: opening, alone, the open found `failure`.
  bool SetAside(int32_t failure);
  // Closes and returns `result`.
  int32_t FailOpen(int32_t result);
  int32_t OpenLocked(int32_t file_size, int32_t record_size, bool alone);
  int32_t SetUpNewQueue(int32_t file_size, int32_t record_size);
  int32_t RecoverAlone();
  int32_t CheckWhileShared();
  // Takes the mutex, repairing after a dead holder. Returns 0 when held.
  int32_t Lock(class RobustLock& lock);
  int32_t RepairAfterDeath();
  uint64_t OverflowFileSize() const;
  void TruncateOverflow();

  // Whether this store holds the role whose lock is on `byte`, taking it
  // when it is free; *held remembers it.
  bool HoldsRole(bool* held, off_t byte);

  // Appends to the ring when the overflow file is empty and the frame
  // fits: true, with *result 0 or the damage found; false, with nothing
  // written, when it must go to the overflow file. REQUIRES: the writer
  // role.
  bool TryAppendToRing(const FrameHeader& header, const void* record, int32_t* result);
  // Counts one published Send in the count this store may move.
  void CountSend();
  // Both counts of Sends.
  uint64_t RecordsSent() const;
  // Whether `frame` bytes fit behind `write` by what is known of ring_read.
  bool RingHasRoom(uint64_t write, uint64_t frame) const;
  // Append under the mutex: to the ring for the role holder when it can,
  // else to the overflow file.
  int32_t AppendLocked(const FrameHeader& header, const void* record);

  enum class RingTake { kTaken, kEmpty, kRaced, kDamaged };
  // One try at the oldest ring frame (rules R and C of queue_control.h).
  // kEmpty only after a fresh look at ring_write, with *overflow_end the
  // overflow file's end as loaded after it.
  RingTake TryTakeFromRing(void* buffer, uint32_t max_length, uint32_t* length,
                           uint64_t* overflow_end);
  // TryTakeFromRing again while it loses races, a thousand times at most;
  // kRaced when it lost every one.
  RingTake TakeFromRingInRounds(void* buffer, uint32_t max_length, uint32_t* length,
                                uint64_t* overflow_end);
  // What a failed check of a ring frame read at `read` means (rule C).
  RingTake SuspectRing(uint64_t read) const;
  // Take under the mutex: the ring first, then the overflow file.
  int32_t TakeLocked(void* buffer, uint32_t max_length, uint32_t* length);
  // REQUIRES: the mutex held.
  int32_t TakeFromOverflow(void* buffer, uint32_t max_length, uint32_t* length);
  int32_t Damaged();
  // The checks every operation makes under the mutex: not removed, and the
  // fixed header fields unchanged. REQUIRES: the mutex held.
  int32_t CheckLive();
  // Empties both files. REQUIRES: the mutex held.
  void PurgeLocked();
  // The body of RemoveFiles. REQUIRES: the opening lock and the mutex held.
  int32_t RemoveMarkedFiles();
  // Deletes `path` if it still names the file open as `fd`.
  static int32_t UnlinkOwnFile(const std::string& path, const UniqueFd& fd);
  // What an operation on a closed store reports: the failure of the last
  // Open when there was one (so a writer whose folder could not be made
  // keeps saying why), else kQvNotOpen.
  int32_t NotOpen() const { return open_error_ != 0 ? open_error_ : kQvNotOpen; }

  void CopyIntoRing(uint64_t position, const void* source, size_t size);
  void CopyOutOfRing(uint64_t position, void* target, size_t size) const;

  // name, folder and sizes of the last Open
  std::string name_;
  std::string folder_;
  int32_t opened_file_size_ = 0;
  int32_t opened_record_size_ = 0;
  // the three paths of the last Open
  QueueFilePaths paths_;
  // open descriptors; control_fd_ also carries the presence lock
  UniqueFd control_fd_;
  UniqueFd primary_fd_;
  UniqueFd overflow_fd_;
  // the control page and the ring
  MappedFile control_map_;
  MappedFile ring_map_;
  // the control header inside control_map_, or nullptr when closed
  QueueControl* control_ = nullptr;
  // the ring's size and the queue's largest record as the open checked
  // them; the header must go on saying so (CheckLive)
  uint64_t ring_capacity_ = 0;
  uint32_t max_record_size_ = 0;
  // largest record Append takes: the smaller of the opened record size and
  // the queue's own
  uint32_t append_limit_ = 0;
  // the roles this store holds (their locks are on control_fd_)
  bool writer_role_ = false;
  bool reader_role_ = false;
  // The writer's lower bound of ring_read, and the reader's of ring_write:
  // both only grow while the queue is open, so a stale value only ever
  // understates the room or the records, and the other side's line is
  // read only when the bound runs out.
  uint64_t known_ring_read_ = 0;
  uint64_t known_ring_write_ = 0;
  // one overflow frame as read by TakeFromOverflow; kept, so that a take
  // allocates only the first time
  std::vector<uint8_t> overflow_frame_;
  // an operation found the files damaged
  bool damaged_ = false;
  // the failure of the last Open; 0 after a successful one or a Close
  int32_t open_error_ = 0;
};

}  // namespace krel::platform
