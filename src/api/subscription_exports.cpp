// The subscriber's exports that open, change and end a subscription.
#include <new>

#include "KrelSubAPI.h"
#include "api/export_frame.h"
#include "manager/region_lock.h"

using namespace krel;

namespace {

// Update requests of X_UpdateSubscription.
constexpr int32_t kRequestAdd = 1;
constexpr int32_t kRequestRemove = 2;
constexpr int32_t kRequestChangeMask = 3;
// Pairs claimed per hold of the region mutex by X_Subscribe: about 50 us.
constexpr int32_t kClaimSlice = 256;

ResultCode Subscribe(const _IDANDFT* pairs, int32_t count, const int16_t* masks, int32_t cache,
                     int32_t* results, const char* name, int32_t timeout, int32_t* handle_out) {
  KrelSubscriberMgr& manager = TheManager();
  if (handle_out == nullptr) return kE_POINTER;
  if (count > 0 && (pairs == nullptr || masks == nullptr || results == nullptr)) {
    return kE_POINTER;
  }
  KrelSubscriber* subscriber = nullptr;
  int32_t handle = -1;
  {
    // The checks and the claim under one hold of the region mutex: two
    // processes opening the same name at once must not both pass the name
    // check before either has claimed its slot.
    RegionLock lock;
    if (!lock.held()) return lock.result();
    ResultCode result = static_cast<ResultCode>(
        manager.CheckConfigurationLimit(static_cast<uint32_t>(count)));
    if (result == kOk) result = static_cast<ResultCode>(manager.IsNameUsed(name));
    if (result != kOk) return result;

    subscriber = new (std::nothrow) KrelSubscriber();
    if (subscriber == nullptr) {
      TraceError("X_Subscribe failed to create subscriber for subscription", kE_OUTOFMEMORY);
      return kE_OUTOFMEMORY;
    }
    result = static_cast<ResultCode>(subscriber->Initialize(handle, name, timeout, cache == 1));
    if (result != kOk) {
      delete subscriber;
      return result;
    }
  }
  // The queue's files are made now, while the mutex is free, rather than
  // by the server's first write, which holds it.
  subscriber->PrepareCacheFiles(name);
  // The pairs in slices, one hold of the mutex each (the claims inside
  // take it again, which the same thread may): however many there are, the
  // server's calls wait for one slice at most, and a subscription does not
  // queue for the mutex once per pair behind the server and every other
  // subscriber.
  for (int32_t begin = 0; begin < count; begin += kClaimSlice) {
    const int32_t end = count - begin > kClaimSlice ? begin + kClaimSlice : count;
    RegionLock slice;
    for (int32_t i = begin; i < end; ++i) {
      if (results[i] != 0) continue;
      results[i] = static_cast<int32_t>(
          subscriber->AddRecordField(pairs[i].RecordId, pairs[i].FieldTag, masks[i]));
    }
  }
  *handle_out = handle;
  return kOk;
}

}  // namespace

extern "C" KREL_API int32_t X_Subscribe(_IDANDFT* pairs, int32_t count, int32_t reserved,
                                        int16_t* masks, int32_t cache, int32_t* results,
                                        const char* name, int32_t timeout, int32_t* handle) {
  (void)reserved;  // has no meaning in this library
  return RunExportAttached(
      "X_Subscribe",
      [&] { return Subscribe(pairs, count, masks, cache, results, name, timeout, handle); },
      "X_Subscribe ");
}

extern "C" KREL_API int32_t X_Unsubscribe(int32_t handle) {
  TraceInfo("Entering X_Unsubscribe");
  if (handle <= 0) return kInvalidHandle;
  const ResultCode result = GuardExceptions([&] {
    KrelSubscriber* subscriber = KrelSubscriber::GetSubscriber(handle);
    if (subscriber == nullptr) {
      TraceError("X_Unsubscribe ", kInvalidHandle);
      return kInvalidHandle;
    }
    // After X_EndSubscriptionAPI the region is attached again, so that the
    // slot and the name are really released; the object stays when that
    // fails, for a later try.
    if (const ResultCode attached = AttachIfDetached(); attached != kOk) {
      TraceError("X_Unsubscribe ", attached);
      return attached;
    }
    subscriber->FollowProcessView();
    subscriber->Cleanup();
    delete subscriber;
    return kOk;
  });
  TraceInfo("Leaving X_Unsubscribe");
  return result;
}

extern "C" KREL_API int32_t X_SetSubscriptionTimeout(int32_t handle, int32_t minutes) {
  return RunSubscriberExport(nullptr, handle, "X_SetSubscriptionTimeout ",
                             [&](KrelSubscriber& s) { return s.SetTimeout(minutes); });
}

extern "C" KREL_API int32_t X_UpdateSubscription(int32_t handle, int32_t recordId,
                                                 int32_t fieldTag, int32_t request,
                                                 int32_t mask, int32_t* requestResult) {
  return RunSubscriberExport(
      "X_UpdateSubscription", handle, "X_UpdateSubscription ", [&](KrelSubscriber& s) {
        if (requestResult == nullptr) return kE_POINTER;
        const auto quality = static_cast<int16_t>(mask & 0xFFFF);
        switch (request) {
          case kRequestAdd:
            *requestResult = static_cast<int32_t>(s.AddRecordField(recordId, fieldTag, quality));
            break;
          case kRequestRemove:
            *requestResult = static_cast<int32_t>(s.RemoveRecordField(recordId, fieldTag));
            break;
          case kRequestChangeMask:
            *requestResult =
                static_cast<int32_t>(s.UpdateRecordField(recordId, fieldTag, quality));
            break;
          default:
            *requestResult = kUpdateRequestNotSupported;
            break;
        }
        return kOk;
      });
}
