// The server's export that writes the saved subscriptions file.
#include "KrelSubAPI.h"
#include "api/export_frame.h"

using namespace krel;

extern "C" KREL_API int32_t X_SaveSubscriptions(void) {
  return RunExportAttachedUntraced([] { return TheManager().SaveKrelSubscriptions(); });
}
