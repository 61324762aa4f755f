// A server set up while the region of a server that is gone is still in
// use: the historian restarted, its subscribers stayed.
//
// The segment layer hands the set-up such a segment instead of failing on
// its name (shm_segment.h). It is carried on only when it is the region
// this set-up would lay out, limit for limit: a region of other limits
// would put the subscribers' slots, queues or time-outs elsewhere than they
// expect. Before anything else uses it, it gets the check a take-over of
// its mutex gets (region_lock.h): the old server may have died in the
// middle of a change. The subscriptions, their pairs, pending wake-ups,
// queues and the database key are kept as they are; the new server's
// process-local links to the subscribers' events and queues are made on
// first use, as for any new subscriber.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/result_codes.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"

using namespace krel;

namespace {

// The first header value that differs from what set-up would write, in
// words; nullptr when none does.
const char* FirstDifference(const KrelSubscriptionHeader& h, const RegionSettings& wanted) {
  const uint32_t cached_file_size = wanted.cached_file_size >= kMinCachedFileSize
                                        ? wanted.cached_file_size
                                        : kMinCachedFileSize;
  if (h.MaxSubscribers != wanted.max_subscribers) return "MaxSubscribers";
  if (h.MaxRecordFieldPairs != wanted.max_record_field_pairs) return "MaxRecordFieldPairs";
  if (h.TotalReservedMem != wanted.total_reserved_mem) return "TotalReservedMem";
  if (h.Timeout != wanted.timeout) return "Timeout";
  if (h.CachedFileSize != cached_file_size) return "CachedFileSize";
  if (h.StopQueuingFileSize != wanted.stop_queuing_file_size) return "StopQueuingFileSize";
  // The set-up's folder is complete here (the default worked out).
  if (strncmp(h.CachedLocation, wanted.cached_location, kCachedLocationSize) != 0) {
    return "CachedLocation";
  }
  return nullptr;
}

}  // namespace

int32_t KrelSubscriberMgr::CarryOnRegion(const RegionSettings& wanted) {
  const RegionView region = Region();
  if (LoadRegionVersion(region.base()) == 0 || !region.IsConsistent()) {
    // Its server died while laying it out; the subscribers waiting for the
    // layout give up on it, and then it is stale and replaced.
    TraceError("KrelSubscriberMgr::Initialize - a region left by a server that is gone was never "
               "laid out - ",
               kRegionCreatedByOtherProcess);
    return kRegionCreatedByOtherProcess;
  }
  if (const char* difference = FirstDifference(*region.header(), wanted)) {
    const std::string text = std::string("KrelSubscriberMgr::Initialize - a region left by a server "
                                         "that is gone has another ") +
                             difference + " - ";
    TraceError(text.c_str(), kRegionCreatedByOtherProcess);
    return kRegionCreatedByOtherProcess;
  }
  m_Header = region.header();
  const int32_t checked = LockRegion(/*checkAnyway=*/true);
  if (checked != 0) return checked;
  UnlockRegion();
  TraceInfo("KrelSubscriberMgr::Initialize carries on the region of a server that is gone");
  return kOk;
}
