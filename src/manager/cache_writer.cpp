// The server's side of the value cache: one cache object per caching slot,
// following the slot's current subscription.
#include <cstring>
#include <new>

#include "cache/KrelSubscriptionCache.h"
#include "cache/region_queue.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"

using namespace krel;

namespace {

}  // namespace

void KrelSubscriberMgr::PrepareCacheEntry(int32_t index, const KrelSubscriberStruct& slot) {
  CacheEntry& entry = m_CacheMap[static_cast<size_t>(index)];
  // An entry made for an earlier subscription of this slot names another
  // queue: the values go to the queue of the subscription the slot names
  // now.
  if (entry.cache != nullptr &&
      std::memcmp(entry.queue_name, slot.SubscriberName, sizeof entry.queue_name) == 0) {
    return;
  }
  entry.cache.reset();
  std::memcpy(entry.queue_name, slot.SubscriberName, sizeof entry.queue_name);
  entry.queue_name[sizeof entry.queue_name - 1] = '\0';
  auto cache = std::unique_ptr<KrelSubscriptionCache>(new (std::nothrow) KrelSubscriptionCache());
  if (cache == nullptr) return;  // WriteToCache reports it
  if (SetupRegionQueue(*cache, entry.queue_name, *m_Header) == kOk) {
    entry.cache = std::move(cache);
  }
}

uint32_t KrelSubscriberMgr::WriteToCache(int32_t subscriberIndex, _IDANDFT idAndTag,
                                         int16_t dataType, void* value, _XUSTS timeStamp) {
  if (subscriberIndex < 0 || static_cast<size_t>(subscriberIndex) >= m_CacheMap.size()) {
    return kOk;
  }
  CacheEntry& entry = m_CacheMap[static_cast<size_t>(subscriberIndex)];
  ResultCode result;
  if (value == nullptr) {
    result = kE_POINTER;
  } else if (entry.cache == nullptr) {
    result = kE_OUTOFMEMORY;
  } else {
    result = static_cast<ResultCode>(entry.cache->WrtieToCache(idAndTag, dataType, value,
                                                               timeStamp));
    // A component failure (an HRESULT: a folder missing or not writable, a
    // damaged queue file) would stick to the open objects; drop them so
    // that the next update opens the queue afresh and picks up a repair.
    // HRESULT failures lie far below the library's own codes, which refuse
    // one value and say nothing about the queue.
    if (result < -0xFFFF) {
      entry.cache.reset();
      std::memset(entry.queue_name, 0, sizeof entry.queue_name);
    }
  }
  return static_cast<uint32_t>(result);
}
