// The events object: the named shared object that holds every wake-up
// event cell of the machine (for one $KREL_IPC_PREFIX).
//
// Name: "/" + $KREL_IPC_PREFIX + "KRELIUM_SUBSCRIPTION_EVENTS". Access: mode
// 0660 and the group named by $KREL_SUBSCRIPTION_GROUP when that is set,
// else 0666. It is created sparse (ftruncate only), so cells nobody has used
// cost no memory; only the header page and the pages of used cells are ever
// touched.
//
// Layout (fixed; every process maps the whole object):
//
// | offset      | size        | what                                          |
// |-------------|-------------|-----------------------------------------------|
// | 0           | 4096        | header page: EventObjectHeader, then zeroes    |
// | 64          | (1 byte)    | lifetime lock byte (a lock only, no data)      |
// | 4096        | 65,535 x 64 | cells (EventCell), cell i at 4096 + i x 64     |
// | 4,198,336   | (65,535)    | claim lock bytes, cell i's at 4,198,336 + i    |
//
// Total size 4096 + 4,194,240 = 4,198,336 bytes. The claim lock bytes lie
// past the end: they are never mapped and hold no data, they only carry
// locks. They are contiguous on purpose: the kernel keeps a file's locks in
// a list that every lock call walks, and merges a holder's locks on
// neighbouring bytes into one entry. With one byte per cell a process that
// holds many cells costs one entry per run of neighbours; on bytes 64 apart
// (each cell's first byte) it cost one entry per cell, and claiming every
// cell took over a minute instead of a tenth of a second.
//
// Lifetime. Every process that has the object open holds a shared OFD lock
// on the lifetime lock byte. The creator makes the object unnamed, with its
// access, holds the lock exclusive while it lays the header out and writes
// the ready word last, then links it to its name (losing to another
// creator, it uses theirs) and converts the lock to shared. An opener
// takes it shared, then checks that the name still refers to the object
// it opened.
// Whoever closes and can then take the lock exclusive is the last user and
// unlinks the name. A ready object outlives a crash of its last user (no one
// is left to unlink it); the next opener simply uses it again. An object
// left without its ready word by a creator that died is replaced by the
// next opener that finds itself alone with it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/event/event_cell.h"

namespace krel::platform {

// The name of the events object without "/" and prefix.
inline constexpr const char kEventObjectName[] = "KRELIUM_SUBSCRIPTION_EVENTS";

// Written into the header by the creator; an opener refuses other values.
inline constexpr uint32_t kEventObjectMagic = 0x5645524Bu;  // "KREV"
inline constexpr uint32_t kEventObjectVersion = 1;

// Header page size. A whole 4 KiB page, so the cells start page-aligned and
// opening the object touches one page only.
inline constexpr size_t kEventHeaderSize = 4096;
// The lifetime lock byte, inside the header page but outside every field.
inline constexpr off_t kLifetimeLockOffset = 64;
inline constexpr size_t kEventObjectSize = kEventHeaderSize + size_t{kEventCellCount} * sizeof(EventCell);
static_assert(kEventObjectSize == 4198336);

// How long an opener waits, by default, for a creator to finish or a last
// user to finish removing the object: both take microseconds, so the bound
// only matters when a process stalls in the middle.
inline constexpr uint32_t kEventObjectWaitMs = 2000;

// Header of the events object (offset 0). `ready` is written last by the
// creator, with release order; nothing else in the object is read before an
// acquire load has seen it at 1.
struct EventObjectHeader {
  // kEventObjectMagic
  uint32_t magic;
  // kEventObjectVersion
  uint32_t version;
  // kEventCellCount
  uint32_t cell_count;
  // sizeof(EventCell)
  uint32_t cell_size;
  // kEventHeaderSize: offset of cell 0
  uint32_t cells_offset;
  // index at which the next claim starts its search; a hint, any value works
  uint32_t claim_hint;
  // 1 once the header is complete; 0 while the creator is at work
  uint32_t ready;
};

static_assert(offsetof(EventObjectHeader, magic) == 0);
static_assert(offsetof(EventObjectHeader, version) == 4);
static_assert(offsetof(EventObjectHeader, cell_count) == 8);
static_assert(offsetof(EventObjectHeader, cell_size) == 12);
static_assert(offsetof(EventObjectHeader, cells_offset) == 16);
static_assert(offsetof(EventObjectHeader, claim_hint) == 20);
static_assert(offsetof(EventObjectHeader, ready) == 24);
static_assert(sizeof(EventObjectHeader) <= kLifetimeLockOffset);

// The byte whose lock is the claim of cell `index` (see the layout).
inline constexpr off_t CellLockOffset(uint32_t index) {
  return static_cast<off_t>(kEventObjectSize + index);
}

// "/" + prefix + name: the POSIX name of a shared object.
std::string SharedObjectName(const std::string& prefix, const char* name);

// One open, mapped events object. Movable only through its unique_ptr.
class EventObject {
 public:
  // Opens the object "/" + prefix + kEventObjectName, or creates it when it
  // does not exist or only a stale one is left. Waits at most `wait_ms` for
  // a creator or a last user at work (then kErrorTimeout, 1460). Other
  // failures are Windows error codes: 5 (access; also an object that a
  // group is set for and that is not of it, shared_access.h), 123 (a '/'
  // in the prefix), 206 (name too long), 1319 (the group named by
  // $KREL_SUBSCRIPTION_GROUP does not exist), 1392 (an object of another
  // format).
  static int32_t Open(const std::string& prefix, uint32_t wait_ms,
                      std::unique_ptr<EventObject>* out);

  // Unmaps; the last user of the object also removes its name. A copy
  // inherited through fork only unmaps and closes its descriptor: its open
  // file description, and so its locks, are the parent's.
  ~EventObject();
  EventObject(const EventObject&) = delete;
  EventObject& operator=(const EventObject&) = delete;

  // The open file description through which all of this object's locks
  // are taken.
  int fd() const { return fd_; }
  EventObjectHeader* header() const { return reinterpret_cast<EventObjectHeader*>(base_); }
  // Cell `index`; nullptr when out of range.
  EventCell* cell(uint32_t index) const;
  // Whether this opening created the object (it was missing or stale).
  bool created() const { return created_; }
  // Whether this process made the opening (false in a child made by fork).
  bool OpenedHere() const;
  // What the destructor does to the name, without unmapping or closing:
  // removes it when no other process has the object open (see the
  // lifetime rules above). For a process leaving with events it never
  // closes.
  void RemoveNameAsLastUser();
  // The POSIX name, "/" + prefix + kEventObjectName.
  const std::string& name() const { return name_; }

 private:
  EventObject(int fd, uint8_t* base, std::string name, bool created);

  // the open file description; holds the shared lifetime lock
  int fd_;
  // the whole object, kEventObjectSize bytes
  uint8_t* base_;
  std::string name_;
  bool created_;
  // the process that opened it
  pid_t opener_;
  // RemoveNameAsLastUser removed the name
  bool name_removed_ = false;
};

}  // namespace krel::platform
