// The exports that give the region's limits and use.
#include "KrelSubAPI.h"
#include "api/export_frame.h"

using namespace krel;

// Each export passes the caller's pointer unchanged to the manager's method of the same name,
// inside the shared export frame, and returns the code the frame gives back.
extern "C" KREL_API int32_t X_GetSubscriptionInfo(tagKrelSubscriptionInfo* info) {
  return RunExportAttached("X_GetSubscriptionInfo",
                           [&] { return TheManager().GetSubscriptionInfo(info); });
}

extern "C" KREL_API int32_t X_GetSubscriptionInfoV2(tagKrelSubscriptionInfoV2* info) {
  return RunExportAttached("X_GetSubscriptionInfoV2",
                           [&] { return TheManager().GetSubscriptionInfoV2(info); });
}
