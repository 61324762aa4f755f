// This process's use of the events object: claiming and releasing cells.
//
// A process opens the events object once per IPC prefix and shares that
// opening among all its events and server links (EventTable::Acquire); the
// opening is closed when the last of them lets go, and the last user of the
// machine removes the object's name (event_object.h).
//
// Claims. A cell is claimed by an exclusive OFD lock on its lock byte, all
// taken through this process's one open file description; the lock, not the
// cell's content, says whether the cell is in use, and it vanishes when the
// process dies. Locks through one description never conflict with each
// other, so the table also keeps the set of cells this process holds and
// skips them. The search starts at the hint in the object's header (the
// cell after the last one claimed anywhere), not at cell 0, so a claim
// normally costs one fcntl and freed cells are not taken again at once.
//
// Fork. A child made by fork shares its parent's open file description and
// so its claim locks. A table inherited that way never releases a claim
// (that would unlock the parent's), and Acquire in the child opens the
// object anew instead of claiming through the parent's description, whose
// locks would not keep the two processes' claims apart.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event/event_cell.h"
#include "platform/event/event_object.h"

namespace krel::platform {

class EventTable {
 public:
  // The process's table for the current $KREL_IPC_PREFIX: the one already
  // open when there is one, else a new opening (creating the object when
  // needed). Returns 0 or the object's open failure (event_object.h).
  static int32_t Acquire(std::shared_ptr<EventTable>* out);
  // The process is leaving with events it will never close (subscriptions
  // kept for a reconnect): each events object it has open loses its name
  // when no other process uses it, as at the last close; the cells' claims
  // go with the process.
  static void RemoveUnusedNamesAtExit();
  // The same for an explicit prefix and open wait.
  static int32_t Acquire(const std::string& prefix, uint32_t wait_ms,
                         std::shared_ptr<EventTable>* out);

  EventTable(const EventTable&) = delete;
  EventTable& operator=(const EventTable&) = delete;

  // Claims a free cell for process `pid`, searching from the header's hint
  // (first_index: from that cell instead), and raises its generation.
  // Returns 0 with the cell's index and new generation, 8
  // (ERROR_NOT_ENOUGH_MEMORY) when every cell is taken, 6 through a table
  // inherited by fork, or the lock call's failure.
  int32_t Claim(uint32_t pid, uint32_t* index, uint32_t* generation);
  int32_t ClaimFrom(uint32_t first_index, uint32_t pid, uint32_t* index, uint32_t* generation);

  // Gives cell `index` up: clears it, then drops the claim lock. Does
  // nothing in a process that inherited the table through fork.
  // REQUIRES: this table claimed it and nobody waits on it any more.
  void Release(uint32_t index);

  // Cell `index`; nullptr when out of range.
  EventCell* cell(uint32_t index) const { return object_->cell(index); }

  // Whether some process (this one included) holds the claim of cell
  // `index`. Returns 0 and sets `*claimed`, or a Windows error code (87 for
  // an index out of range).
  int32_t IsClaimed(uint32_t index, bool* claimed);

  // The IPC prefix the table was opened under; wake socket names use it.
  const std::string& prefix() const { return prefix_; }
  // The underlying object (for tests and diagnostics).
  const EventObject& object() const { return *object_; }

  // Constructed by Acquire only.
  EventTable(std::unique_ptr<EventObject> object, std::string prefix);

 private:
  bool HeldHere(uint32_t index) const;
  void SetHeldHere(uint32_t index, bool held);

  std::unique_ptr<EventObject> object_;
  std::string prefix_;
  // Guards held_ and serialises claims and releases of this process.
  std::mutex mutex_;
  // One bit per cell: set while this process holds the cell's claim.
  std::vector<uint64_t> held_;
};

}  // namespace krel::platform
