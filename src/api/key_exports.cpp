// The exports that store and check the database key.
#include "KrelSubAPI.h"
#include "api/export_frame.h"

using namespace krel;

extern "C" KREL_API int32_t X_UpdateSubscriptionKey(_XUSTS key) {
  return RunExportAttached("X_UpdateSubscriptionKey",
                           [&] { return TheManager().UpdateSubscriptionKey(key); });
}

// Its trace lines name it X_CheckKrelSubscription, as the system always has.
extern "C" KREL_API int32_t X_CheckAndValidateSubscription(_XUSTS key, bool cleanup) {
  return RunExportAttached("X_CheckKrelSubscription", [&] {
    return TheManager().CheckAndValidateSubscription(key, cleanup);
  });
}
