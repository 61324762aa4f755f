#include "api/handle_check.h"

#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "region/field_chains.h"
#include "subscriber/KrelSubscriber.h"

namespace krel {

ResultCode AttachIfDetached() {
  KrelSubscriberMgr& manager = TheManager();
  if (manager.IsAttached()) return kOk;
  return static_cast<ResultCode>(manager.Attach());
}

ResultCode CheckAndCleanupSubscriber(int32_t handle) {
  if (handle <= 0) return kInvalidHandle;
  KrelSubscriber* subscriber = KrelSubscriber::GetSubscriber(handle);
  if (subscriber == nullptr) {
    TraceError("CheckAndCleanupSubscriber - ", kInvalidHandle);
    return kInvalidHandle;
  }
  // A process that ended its connection (X_EndSubscriptionAPI) still
  // holds its subscriptions: their next call attaches again.
  if (ResultCode attached = AttachIfDetached(); attached != kOk) return attached;
  // An untrusted region fails the call but drops nothing: the slot may well
  // still be this subscription's.
  if (!TheManager().IsRegionTrusted()) return kRegionDamaged;
  // The slot's owner words are read without the region mutex
  // (subscriber_slot.h): the check is part of every call of a subscriber
  // and changes nothing shared.
  const ResultCode result = static_cast<ResultCode>(subscriber->IsSubscriberValid());
  // The slot is the server's or another subscription's now: drop the
  // object without touching the region.
  if (result != kOk) {
    delete subscriber;
  } else {
    subscriber->FollowProcessView();
  }
  return result;
}

}  // namespace krel
