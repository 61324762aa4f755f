// The process's openings of the events object and the claims made
// through them.
#include "platform/event/event_table.h"

#include <atomic>
#include <map>
#include <utility>

#include "platform/file_lock.h"
#include "platform/shm/ipc_name.h"
#include "platform/win_errors.h"

namespace krel::platform {
namespace {

using Word = std::atomic_ref<uint32_t>;

// Open tables by prefix. Entries are weak: a table closes when its last
// user lets go, and the next Acquire opens the object again. Never
// destroyed, so events destroyed during exit still find it.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<EventTable>> tables;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

int32_t EventTable::Acquire(std::shared_ptr<EventTable>* out) {
  return Acquire(IpcPrefix(), kEventObjectWaitMs, out);
}

int32_t EventTable::Acquire(const std::string& prefix, uint32_t wait_ms,
                            std::shared_ptr<EventTable>* out) {
  Registry& registry = TheRegistry();
  // Held across the open as well, so two threads asking for the same prefix at once end up sharing
  // one opening instead of making two. An Acquire may therefore block others for up to wait_ms.
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto found = registry.tables.find(prefix);
  if (found != registry.tables.end()) {
    std::shared_ptr<EventTable> open = found->second.lock();
    // An expired entry and one inherited through fork both fall through to a new opening, which
    // then replaces the entry under this prefix.
    if (open != nullptr && open->object_->OpenedHere()) {
      *out = std::move(open);
      return 0;
    }
  }
  std::unique_ptr<EventObject> object;
  const int32_t error = EventObject::Open(prefix, wait_ms, &object);
  if (error != 0) return error;
  auto table = std::make_shared<EventTable>(std::move(object), prefix);
  registry.tables[prefix] = table;
  *out = std::move(table);
  return 0;
}

void EventTable::RemoveUnusedNamesAtExit() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  for (auto& [prefix, weak] : registry.tables) {
    if (std::shared_ptr<EventTable> open = weak.lock()) open->object_->RemoveNameAsLastUser();
  }
}

// One bit per cell, rounded up to whole words: (65,535 + 63) / 64 gives 1024 words, or 65,536
// bits, so the last bit stays unused.
EventTable::EventTable(std::unique_ptr<EventObject> object, std::string prefix)
    : object_(std::move(object)), prefix_(std::move(prefix)), held_((kEventCellCount + 63) / 64, 0) {}

// Callers hold mutex_ and pass an index below kEventCellCount. Cell 130, for example, is bit 2 of
// word 2.
bool EventTable::HeldHere(uint32_t index) const {
  return (held_[index / 64] >> (index % 64) & 1u) != 0;
}

void EventTable::SetHeldHere(uint32_t index, bool held) {
  const uint64_t bit = uint64_t{1} << (index % 64);
  if (held) {
    held_[index / 64] |= bit;
  } else {
    held_[index / 64] &= ~bit;
  }
}

int32_t EventTable::Claim(uint32_t pid, uint32_t* index, uint32_t* generation) {
  // Relaxed order is enough because the hint only picks where the search starts; the claim lock
  // decides who gets a cell.
  const uint32_t hint = Word(object_->header()->claim_hint).load(std::memory_order_relaxed);
  return ClaimFrom(hint, pid, index, generation);
}

int32_t EventTable::ClaimFrom(uint32_t first_index, uint32_t pid, uint32_t* index,
                              uint32_t* generation) {
  // Through a description shared with the parent, locks keep nobody out.
  if (!object_->OpenedHere()) return kErrorInvalidHandle;
  std::lock_guard<std::mutex> guard(mutex_);
  // The hint comes from shared memory and may hold any value, so it is brought into range first:
  // 70,000 starts at cell 4,465.
  const uint32_t start = first_index % kEventCellCount;
  for (uint32_t step = 0; step < kEventCellCount; ++step) {
    const uint32_t candidate = (start + step) % kEventCellCount;
    // Must come before the lock call: relocking a byte this description already holds would
    // succeed and hand the same cell out twice.
    if (HeldHere(candidate)) continue;
    int32_t error = 0;
    switch (TryLockByte(object_->fd(), CellLockOffset(candidate), ByteLock::kExclusive, &error)) {
      // This continue moves the for loop to the next cell, while the break below leaves only the
      // switch.
      case LockAttempt::kBusy: continue;
      case LockAttempt::kFailed: return error;
      case LockAttempt::kTaken: break;
    }
    SetHeldHere(candidate, true);
    *generation = InitClaimedCell(object_->cell(candidate), pid);
    *index = candidate;
    // Wraps at the end: a claim of cell 65,534 stores 0.
    Word(object_->header()->claim_hint)
        .store((candidate + 1) % kEventCellCount, std::memory_order_relaxed);
    return 0;
  }
  return kErrorNotEnoughMemory;
}

void EventTable::Release(uint32_t index) {
  if (index >= kEventCellCount || !object_->OpenedHere()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!HeldHere(index)) return;
  // Cleared while the lock is still held. Once it is dropped another process may claim and fill
  // the cell, and a late clear would wipe out that claim's data.
  ClearReleasedCell(object_->cell(index));
  UnlockByte(object_->fd(), CellLockOffset(index));
  SetHeldHere(index, false);
}

int32_t EventTable::IsClaimed(uint32_t index, bool* claimed) {
  if (index >= kEventCellCount) return kErrorInvalidParameter;
  {
    // This process's own claims are answered from held_, since the lock query below reports only
    // locks held by others.
    std::lock_guard<std::mutex> guard(mutex_);
    if (HeldHere(index)) {
      *claimed = true;
      return 0;
    }
  }
  return IsByteLockedByOthers(object_->fd(), CellLockOffset(index), claimed);
}

}  // namespace krel::platform
