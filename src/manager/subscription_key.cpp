// The database key the subscriptions belong to: stored by the server, and
// compared by it; a key that no longer matches ends every active
// subscription.
//
// The key is read and written under the region mutex, so a check never
// sees half of a key being stored. The clean-up after a mismatch ends each
// active subscription with the clean-up of a swept one, which takes the
// mutex in slices of its own and waits for the owner's collect without it,
// so the mutex is never held across it: the slots to end are noted in one
// hold, and each is taken in State 4 (invalidated) rather than 2.
#include <optional>
#include <vector>

#include "base/result_codes.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/event/wakeup.h"
#include "region/subscriber_slot.h"

using namespace krel;

namespace {

// Indices of the slots in State 1, ascending. REQUIRES: the mutex is held.
std::vector<int32_t> ActiveSlots(const RegionView& region) {
  std::vector<int32_t> active;
  for (uint32_t i = 0; i < region.SubscriberSlotCount(); ++i) {
    const KrelSubscriberStruct* slot = region.SubscriberSlot(static_cast<int32_t>(i));
    if (LoadSlotState(slot) == kSlotActive) active.push_back(static_cast<int32_t>(i));
  }
  return active;
}

}  // namespace

uint32_t KrelSubscriberMgr::UpdateSubscriptionKey(_XUSTS key) {
  TraceInfo("Entering KrelSubscriberMgr::UpdateSubscriptionKey");
  ResultCode result = kOk;
  {
    RegionLock lock;
    if (lock.held()) {
      m_Header->Key = key;
    } else {
      // A region that cannot be locked keeps its key; saying 0 would make
      // the server believe it stored one.
      result = lock.result();
      TraceError("KrelSubscriberMgr::UpdateSubscriptionKey - ", result);
    }
  }
  TraceInfo("Leaving KrelSubscriberMgr::UpdateSubscriptionKey");
  return AsUnsigned(result);
}

uint32_t KrelSubscriberMgr::CheckAndValidateSubscription(_XUSTS key, bool cleanup) {
  TraceInfo("Entering KrelSubscriberMgr::CheckAndValidateSubscription");
  ResultCode result = kOk;
  std::vector<int32_t> to_end;
  {
    RegionLock lock;
    if (!lock.held()) {
      result = lock.result();
      TraceError("KrelSubscriberMgr::CheckAndValidateSubscription - ", result);
    } else if (key.Seconds != m_Header->Key.Seconds ||
               key.Microseconds != m_Header->Key.Microseconds) {
      result = kKeyMismatch;
      if (cleanup) to_end = ActiveSlots(Region());
    }
  }
  // Each slot is invalidated (State 4) from the moment it is taken, so its
  // owner gets -2059 whenever it calls, and ends free and zeroed in State
  // 4. A slot freed since the look above is skipped; one claimed again in
  // between is taken too, as a subscription opened during the check.
  // One opening of the events object for all of them, as in the sweep.
  std::optional<platform::EventsHold> events;
  if (!to_end.empty()) events.emplace();
  RemoveSubscribers(to_end, true, nullptr, kSlotInvalidated);
  TraceInfo("Leaving KrelSubscriberMgr::CheckAndValidateSubscription");
  return AsUnsigned(result);
}
