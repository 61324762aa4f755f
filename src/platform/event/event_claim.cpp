// The claim check of an event named by a subscriber slot.
#include "platform/event/event_claim.h"

#include <atomic>
#include <memory>

#include "platform/event/event_cell.h"
#include "platform/event/event_table.h"

namespace krel::platform {

int32_t IsEventClaimHeld(uint32_t pid, uint32_t handle, bool* held) {
  *held = false;
  uint32_t index = 0;
  uint32_t generation = 0;
  if (pid == 0 || !DecodeEventHandle(handle, &index, &generation) || index >= kEventCellCount) {
    return 0;
  }
  std::shared_ptr<EventTable> table;
  int32_t error = EventTable::Acquire(&table);
  if (error != 0) return error;
  bool claimed = false;
  error = table->IsClaimed(index, &claimed);
  if (error != 0) return error;
  // A free lock is final: the claim it stood for can never come back.
  if (!claimed) return 0;
  EventCell* cell = table->cell(index);
  // Claimed by someone: the owner's claim only while the cell still names
  // it. A later claimer raised the generation (and wrote its own pid).
  *held = std::atomic_ref<uint32_t>(cell->owner_pid).load(std::memory_order_acquire) == pid &&
          std::atomic_ref<uint32_t>(cell->generation).load(std::memory_order_acquire) == generation;
  return 0;
}

}  // namespace krel::platform
