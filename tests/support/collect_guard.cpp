/*
 * Follows a subscription handle to its wake-up event and on to that event's cell in the event
 * table, then begins a collect on the cell until Lower ends it.
 */
#include "support/collect_guard.h"

#include "platform/event/event_table.h"
#include "subscriber/KrelSubscriber.h"

namespace krel::test {

CollectGuard::CollectGuard() = default;

CollectGuard::~CollectGuard() { Lower(); }

bool CollectGuard::Raise(int32_t handle) {
  KrelSubscriber* subscriber = KrelSubscriber::GetSubscriber(handle);
  if (subscriber == nullptr) return false;
  uint32_t index = 0, generation = 0;
  if (!platform::DecodeEventHandle(subscriber->GetWakeupEventHandle(), &index, &generation)) {
    return false;
  }
  if (platform::EventTable::Acquire(&table_) != 0) return false;
  cell_ = table_->cell(index);
  if (cell_ == nullptr) return false;
  platform::BeginCollect(cell_);
  return true;
}

void CollectGuard::Lower() {
  // The cell was obtained from the table, so the collect ends before the table reference is
  // released. The null cell_ makes a second Lower harmless.
  if (cell_ != nullptr) platform::EndCollect(cell_);
  cell_ = nullptr;
  table_.reset();
}

}  // namespace krel::test
