// The manager's region dump: the dump of diag/region_dump.h over the
// region this process maps, on standard output, each slice under the
// region mutex.
#include <cstdio>

#include "base/result_codes.h"
#include "diag/region_dump.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"

using namespace krel;

namespace {

// One hold of the region mutex per slice.
class RegionMutexHold : public DumpHold {
 public:
  explicit RegionMutexHold(KrelSubscriberMgr& manager) : manager_(manager) {}
  ResultCode Take() override { return manager_.LockRegion(); }
  void Give() override { manager_.UnlockRegion(); }

 private:
  KrelSubscriberMgr& manager_;
};

// `name` is the member's own, for its trace lines.
uint32_t DumpToStandardOutput(KrelSubscriberMgr& manager, DumpView view, const char* name) {
  TraceInfo("Entering ", name);
  RegionMutexHold hold(manager);
  const ResultCode result = WriteRegionDump(manager.Region(), hold, view, stdout);
  if (result != kOk) {
    char text[96];
    std::snprintf(text, sizeof text, "%s - ", name);
    TraceError(text, result);
  }
  TraceInfo("Leaving ", name);
  return AsUnsigned(result);
}

}  // namespace

uint32_t KrelSubscriberMgr::DumpSubscriptionMemory() {
  return DumpToStandardOutput(*this, DumpView::kWhole, "KrelSubscriberMgr::DumpSubscriptionMemory");
}

uint32_t KrelSubscriberMgr::DumpSubscriptionMemoryInUse() {
  return DumpToStandardOutput(*this, DumpView::kInUse,
                              "KrelSubscriberMgr::DumpSubscriptionMemoryInUse");
}
