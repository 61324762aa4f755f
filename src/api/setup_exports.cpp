// The server's set-up and end calls.
#include "KrelSubAPI.h"
#include "api/export_frame.h"

using namespace krel;

// Sets up the manager with the server's limits and ends its use again. Both set-up calls lead to
// the same Initialize and differ only in its last argument, the file size at which queuing stops:
// this one supplies kDefaultStopQueuingFileSize, V2 the caller's value. They use RunExport and not
// the attaching frame.
extern "C" KREL_API int32_t X_SetupSubscriptionAPI(uint32_t maxSubscribers,
                                                   uint32_t maxRecordFieldPairs, uint32_t timeout,
                                                   uint32_t cachedFileSize,
                                                   const char* cachedLocation) {
  return RunExport("X_SetupSubscriptionAPI", [&] {
    return TheManager().Initialize(maxSubscribers, maxRecordFieldPairs, timeout, cachedFileSize,
                                   cachedLocation, kDefaultStopQueuingFileSize);
  });
}

extern "C" KREL_API int32_t X_SetupSubscriptionAPIV2(uint32_t maxSubscribers,
                                                     uint32_t maxRecordFieldPairs,
                                                     uint32_t timeout, uint32_t cachedFileSize,
                                                     const char* cachedLocation,
                                                     uint32_t stopQueuingFileSize) {
  return RunExport("X_SetupSubscriptionAPIV2", [&] {
    return TheManager().Initialize(maxSubscribers, maxRecordFieldPairs, timeout, cachedFileSize,
                                   cachedLocation, stopQueuingFileSize);
  });
}

extern "C" KREL_API void X_EndSubscriptionAPI(void) {
  RunExport("X_EndSubscriptionAPI", [] {
    KrelSubscriberMgr& manager = TheManager();
    // When the process is not attached, Terminate is skipped and the result is still kOk. The code
    // only serves the frame, since the export returns nothing.
    if (manager.IsAttached()) manager.Terminate();
    return kOk;
  });
}
