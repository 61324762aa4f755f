// The server's side of the value cache: one cache object per caching slot,
// following the slot's current subscription, and left alone for a while
// after the queue component failed on it.
#include <cstring>
#include <new>

#include "cache/KrelSubscriptionCache.h"
#include "cache/region_queue.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "platform/clock.h"

using namespace krel;

void KrelSubscriberMgr::PrepareCacheEntry(int32_t index, const KrelSubscriberStruct& slot) {
  CacheEntry& entry = m_CacheMap[static_cast<size_t>(index)];
  const bool same_queue =
      std::memcmp(entry.queue_name, slot.SubscriberName, sizeof entry.queue_name) == 0;
  if (same_queue) {
    if (entry.cache != nullptr) return;
    // A queue that failed waits out its time without an object; WriteToCache
    // drops its values.
    if (entry.retry_after_ns != 0 && platform::MonotonicNanoseconds() < entry.retry_after_ns) {
      return;
    }
  }
  // An entry made for an earlier subscription of this slot names another
  // queue: the values go to the queue of the subscription the slot names
  // now, and that queue has not failed yet. The old object is closed once
  // the mutex is free (RetireCache). A subscription of the same name, or
  // the same subscription regained by a new process, keeps the object: it
  // finds removed files itself and opens the new ones (WrtieToCache).
  RetireCache(entry);
  entry.retry_after_ns = 0;
  entry.failure = 0;
  entry.drop_traced = false;
  std::memcpy(entry.queue_name, slot.SubscriberName, sizeof entry.queue_name);
  entry.queue_name[sizeof entry.queue_name - 1] = '\0';
  auto cache = std::unique_ptr<KrelSubscriptionCache>(new (std::nothrow) KrelSubscriptionCache());
  if (cache == nullptr) return;  // WriteToCache reports it
  if (SetupRegionQueue(*cache, entry.queue_name, *m_Header, ServerCacheFolder()) == kOk) {
    entry.cache = std::move(cache);
  }
}

void KrelSubscriberMgr::RetireCache(CacheEntry& entry) {
  if (entry.cache == nullptr) return;
  try {
    m_RetiredCaches.emplace_back(std::move(entry.cache));
  } catch (...) {
    // No room to keep it for later: closed here, late rather than never.
  }
  entry.cache.reset();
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
  } else if (entry.cache == nullptr && entry.retry_after_ns != 0) {
    // Waiting after a failure: the value is dropped, said once per wait.
    // No code comes back, or the walk would trace every dropped value.
    if (!entry.drop_traced) {
      entry.drop_traced = true;
      TraceError(
          "KrelSubscriberMgr::WriteToCache - values for this subscriber are dropped until its "
          "queue is opened again - ",
          entry.failure);
    }
    return kOk;
  } else if (entry.cache == nullptr) {
    result = kE_OUTOFMEMORY;
  } else {
    result = static_cast<ResultCode>(entry.cache->WrtieToCache(idAndTag, dataType, value,
                                                               timeStamp));
    // Objects on files removed under it: closed off this thread.
    if (entry.cache->HasDroppedObjects()) entry.cache->TakeDroppedObjects(&m_RetiredCaches);
    // A component failure (an HRESULT: a folder missing or not writable, a
    // damaged queue file) would stick to the open objects; drop them, so
    // that the files are let go (a lone opener elsewhere may then set them
    // aside) and a later update opens the queue afresh, once the wait is
    // over. A refused value (its own fault, e.g. a text length without a
    // text) says nothing about the queue.
    if (IsHresultFailure(result) && !entry.cache->LastValueRefused()) {
      // Closed at once, not by the closer: the files are still named, and
      // a lone opener can only set them aside once nobody holds them.
      entry.cache.reset();
      // Never 0, which means not waiting.
      entry.retry_after_ns = platform::MonotonicNanoseconds() + kCacheRetryWaitNs;
      if (entry.retry_after_ns == 0) entry.retry_after_ns = 1;
      entry.failure = result;
      entry.drop_traced = false;
    }
  }
  return static_cast<uint32_t>(result);
}
