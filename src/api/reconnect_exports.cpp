// X_Reconnect: a new process takes over a subscription, by its name, from
// a process that ended without ending it.
#include "KrelSubAPI.h"
#include "api/export_frame.h"
#include "manager/region_lock.h"
#include "subscriber/object_allocation.h"

using namespace krel;

namespace {

ResultCode Reconnect(const char* name, int32_t* handle_out) {
  // Nothing is looked at, let alone taken, without a place for the handle.
  if (handle_out == nullptr) return kE_POINTER;
  KrelSubscriberMgr& manager = TheManager();
  // The name check, the owner check and the take-over under one hold of the
  // region mutex: of processes regaining one name at once, the first takes
  // the slot, and the others find its new owner running.
  RegionLock lock;
  if (!lock.held()) return lock.result();
  ResultCode result = static_cast<ResultCode>(manager.IsNameUsed(name));
  if (result == kOk) return kSubscriptionNameNotFound;
  if (result != kSubscriptionNameExists) return result;
  int32_t index = -1;
  result = static_cast<ResultCode>(manager.CanReconnect(name, index));
  if (result != kOk) return result;

  KrelSubscriber* subscriber = NewSubscriberObject<KrelSubscriber>();
  if (subscriber == nullptr) {
    TraceError("X_Reconnect failed to create subscriber for reconnect", kE_OUTOFMEMORY);
    return kE_OUTOFMEMORY;
  }
  int32_t handle = -1;
  // The slot is rewritten inside this hold, which the take-over then ends.
  result = static_cast<ResultCode>(subscriber->Reconnect(handle, index, &lock));
  if (result != kOk) {
    delete subscriber;
    return result;
  }
  *handle_out = handle;
  return kOk;
}

}  // namespace

extern "C" KREL_API int32_t X_Reconnect(const char* name, int32_t* handle) {
  return RunExportAttached("X_Reconnect", [&] { return Reconnect(name, handle); }, "X_Reconnect");
}
