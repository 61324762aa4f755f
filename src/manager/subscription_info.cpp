// The region's limits and use, for any process.
//
// The figures are copied under the region mutex, so that they are one
// consistent view (a subscription half claimed shows in no counter, or in
// all), and CachedLocation is copied with a bound: the header is shared
// memory that any process may have written, so its text is not trusted to
// end within its 260 bytes.
#include <cstring>

#include "base/result_codes.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"

using namespace krel;

namespace {

static_assert(sizeof(tagKrelSubscriptionInfo::CachedLocation) == kCachedLocationSize);
static_assert(sizeof(tagKrelSubscriptionInfoV2::CachedLocation) == kCachedLocationSize);

// Fills the fields the two records share. REQUIRES: the mutex is held.
template <typename Info>
void CopyCommonFields(const KrelSubscriptionHeader& header, Info* info) {
  info->TotalSubscribers = static_cast<uint32_t>(header.TotalSubscribers);
  info->MaxSubscribers = header.MaxSubscribers;
  info->TotalRecordFieldPairs = static_cast<uint32_t>(header.TotalRecordFieldPairs);
  info->MaxRecordFieldPairs = header.MaxRecordFieldPairs;
  info->TotalReservedMem = header.TotalReservedMem;
  info->Timeout = header.Timeout;
  info->CachedFileSize = header.CachedFileSize;
  const size_t length = strnlen(header.CachedLocation, kCachedLocationSize - 1);
  std::memcpy(info->CachedLocation, header.CachedLocation, length);
  info->CachedLocation[length] = '\0';
}

// Fills `info` under the mutex; `failure_text` opens the Error-level line
// of a failure.
template <typename Info, typename Extra>
ResultCode FillInfo(const KrelSubscriptionHeader* header, Info* info, const char* failure_text,
                    Extra extra) {
  if (info == nullptr) return kE_INVALIDARG;
  RegionLock lock;
  if (!lock.held()) {
    TraceError(failure_text, lock.result());
    return lock.result();
  }
  CopyCommonFields(*header, info);
  extra(*header, info);
  return kOk;
}

}  // namespace

uint32_t KrelSubscriberMgr::GetSubscriptionInfo(tagKrelSubscriptionInfo* info) {
  return AsUnsigned(FillInfo(m_Header, info, "KrelSubscriberMgr::GetSubscriptionInfo - ",
                             [](const KrelSubscriptionHeader&, tagKrelSubscriptionInfo*) {}));
}

uint32_t KrelSubscriberMgr::GetSubscriptionInfoV2(tagKrelSubscriptionInfoV2* info) {
  return AsUnsigned(FillInfo(m_Header, info, "KrelSubscriberMgr::GetSubscriptionInfoV2 - ",
                             [](const KrelSubscriptionHeader& header,
                                tagKrelSubscriptionInfoV2* v2) {
                               v2->StopQueuingFileSize = header.StopQueuingFileSize;
                             }));
}
