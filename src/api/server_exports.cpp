// The server's exports for reporting changes, waking subscribers and
// sweeping out those that stopped reading.
#include "KrelSubAPI.h"
#include "api/export_frame.h"

using namespace krel;

// Passes the server's calls on to the manager. Asking about a pair and reporting a change attach
// the process to the region first when it is not attached, while waking and sweeping do their work
// only when it already is. Trace lines mark the start and end of each call.
extern "C" KREL_API int32_t X_IsSubscribed(int32_t recordId, int32_t fieldTag,
                                           int32_t recordOnly) {
  const TracedCall traced("Entering X_IsSubscribed", "Leaving X_IsSubscribed");
  KrelSubscriberMgr& manager = TheManager();
  // Attach runs only when IsAttached is false, because || stops at the first true operand. A
  // failed attach gives 0, the same answer as for a pair nobody subscribes to.
  if (__builtin_expect(manager.IsAttached(), 1) || manager.Attach() == kOk) {
    return manager.IsSubscribed(recordId, fieldTag, recordOnly) ? 1 : 0;
  }
  return 0;
}

extern "C" KREL_API int32_t X_ProcessSubscriptionData(_IDANDFT idAndTag, int16_t dataType,
                                                      void* value, _XUSTS timeStamp) {
  const TracedCall traced("Entering X_ProcessSubscriptionData",
                          "Leaving X_ProcessSubscriptionData");
  KrelSubscriberMgr& manager = TheManager();
  ResultCode result = kOk;
  // A failed attach leaves its code in result, which skips ProcessUpdate and goes back to the
  // caller.
  if (__builtin_expect(!manager.IsAttached(), 0)) result = static_cast<ResultCode>(manager.Attach());
  if (result == kOk) {
    result = static_cast<ResultCode>(manager.ProcessUpdate(idAndTag, dataType, value, timeStamp));
  }
  return result;
}

extern "C" KREL_API void X_WakeUpSubscribers(void) {
  const TracedCall traced("Entering X_WakeUpSubscribers", "Leaving X_WakeUpSubscribers");
  KrelSubscriberMgr& manager = TheManager();
  // Without a region there is nobody to wake.
  if (manager.IsAttached()) manager.WakeUpSubscribers();
}

extern "C" KREL_API void X_CleanupSubscribers(void) {
  TraceInfo("Entering X_CleanupSubscribers");
  KrelSubscriberMgr& manager = TheManager();
  // Never attaches: a process without the region has nobody to sweep.
  if (manager.IsAttached()) {
    manager.CleanupSubscribers();
  } else {
    TraceInfo("X_CleanupSubscribers : subscription is not enabled.");
  }
  TraceInfo("Leaving X_CleanupSubscribers");
}
