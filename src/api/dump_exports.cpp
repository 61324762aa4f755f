// The exports that print the region as text on standard output.
#include "KrelSubAPI.h"
#include "api/export_frame.h"

using namespace krel;

extern "C" KREL_API int32_t X_DumpSubscriptionMemory(void) {
  return RunExportAttached("X_DumpSubscriptionMemory",
                           [] { return TheManager().DumpSubscriptionMemory(); });
}

extern "C" KREL_API int32_t X_DumpSubscriptionMemoryInUse(void) {
  return RunExportAttached("X_DumpSubscriptionMemoryInUse",
                           [] { return TheManager().DumpSubscriptionMemoryInUse(); });
}
