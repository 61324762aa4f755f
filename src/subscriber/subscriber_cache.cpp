// The subscriber's side of the value cache: its own cache object, reading
// values out, and the value buffers handed to the caller.
#include <cstring>
#include <new>

#include "base/result_codes.h"
#include "cache/KrelSubscriptionCache.h"
#include "cache/region_queue.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/queue/qv_results.h"
#include "subscriber/KrelSubscriber.h"
#include "subscriber/object_allocation.h"

using namespace krel;

uint32_t KrelSubscriber::SetupCache(const char* name) {
  if (m_Cache != nullptr) return kOk;
  try {
    m_Cache = NewSubscriberObject<KrelSubscriptionCache>();
    if (m_Cache == nullptr) throw std::bad_alloc();
    // After its files were removed a read asks whether the slot is still
    // ours before it opens whatever the name holds (ReadFromCache).
    m_Cache->StopReadsAtRemoval();
    return SetupRegionQueue(*m_Cache, name, *m_Header);
  } catch (...) {
    delete m_Cache;
    m_Cache = nullptr;
    TraceError("KrelSubscriber::SetupCache - ", kE_UNEXPECTED);
    return static_cast<uint32_t>(kE_UNEXPECTED);
  }
}

void KrelSubscriber::PrepareCacheFiles(const char* name) {
  if (!m_IsCacheOn || m_Cache == nullptr) return;
  // A new subscription holds no pair yet, so nothing of its own can be
  // queued: whatever the name's files hold was left by a subscription of an
  // earlier region that no one ended (an ended or swept one takes its
  // files along), and is emptied rather than read as this one's values.
  // A reconnect keeps its queue; it does not come here.
  const int32_t opened = m_Cache->PurgeAllItems();
  // Not the subscription's failure: the first read meets it again and
  // reports it.
  if (opened != kOk) TraceError("KrelSubscriber::PrepareCacheFiles - ", opened);
  // A sweep that took the subscription away since its claim found no files
  // to remove, and the purge has just made them: nobody else ever would
  // remove them. Under the mutex, which a claim of the name needs, so that
  // the files of a new subscription of the same name are never removed.
  RegionLock lock;
  if (lock.held() && CheckSlotStillOurs() != kOk && TheManager().IsNameUsed(name) == kOk) {
    const int32_t removed = m_Cache->RemoveQueue(true);
    if (removed != 0) TraceError("KrelSubscriber::PrepareCacheFiles - ", removed);
  }
}

void KrelSubscriber::ResetCache() {
  char name[sizeof(KrelSubscriberStruct::SubscriberName)] = {};
  {
    RegionLock lock;
    const KrelSubscriberStruct* slot = lock.held() ? Slot() : nullptr;
    if (slot == nullptr) return;
    std::memcpy(name, slot->SubscriberName, sizeof name - 1);
  }
  delete m_Cache;
  m_Cache = nullptr;
  SetupCache(name);
}

void KrelSubscriber::CleanupCache() {
  TraceInfo("Entering KrelSubscriber::CleanupCache");
  if (m_IsCacheOn && m_Cache != nullptr) {
    // The subscription ends: its files go, not only its values, or every
    // name ever used would keep a ring of CachedFileSize KB on the disk.
    // The server's writer learns of it at its next write and makes fresh
    // files for whichever subscription takes the name next. The slot was
    // told to queue nothing more under the region mutex, which the
    // server's writes also hold, so no value of this subscription can be
    // written after the removal.
    const int32_t result = m_Cache->RemoveQueue(true);
    if (result != 0) TraceError("KrelSubscriber::CleanupCache - ", result);
  }
  TraceInfo("Leaving KrelSubscriber::CleanupCache");
}

uint32_t KrelSubscriber::ReadFromCache(int32_t& recordId, int32_t& fieldTag, _XUSTS& timeStamp,
                                       int16_t& cacheType, void** value, int16_t& size,
                                       int16_t& quality, int16_t& auxWord, _XUSTS& auxStamp) {
  TraceInfo("Entering KrelSubscriber::ReadFromCache");
  ResultCode result;
  if (m_IsCacheOn && m_Cache != nullptr) {
    void* buffer = nullptr;
    result = static_cast<ResultCode>(m_Cache->ReadFromCache(
        recordId, fieldTag, timeStamp, cacheType, &buffer, size, quality, auxWord, auxStamp));
    if (result == platform::kQvRemoved) {
      // The files went under the reader. When the server took the
      // subscription away meanwhile, the name may already hold a later
      // subscription's files, whose values are not ours to take: we stop
      // here. Otherwise (the files were set aside after damage) the files
      // the name holds now are ours.
      result = static_cast<ResultCode>(CheckSlotStillOurs());
      if (result == kOk) {
        result = static_cast<ResultCode>(m_Cache->ReadFromCache(
            recordId, fieldTag, timeStamp, cacheType, &buffer, size, quality, auxWord, auxStamp));
      }
    }
    if (IsHresultFailure(result)) {
      // A component failure (an HRESULT) sticks to the open objects; set
      // the cache up afresh so that the next read opens the queue again.
      ResetCache();
    } else if (result == kOk && buffer != nullptr) {
      // The cache hands a text out as an array, every other value alone.
      if (m_BufferMap.Record(buffer, cacheType == kCacheTypeText ? BufferKind::kArray
                                                                 : BufferKind::kSingle)) {
        *value = buffer;
      } else {
        result = kE_OUTOFMEMORY;
      }
    }
  } else {
    result = kCacheNotEnabled;
    TraceError("KrelSubscriber::ReadFromCache - ", result);
  }
  StampActivity();
  TraceInfo("Leaving KrelSubscriber::ReadFromCache");
  return static_cast<uint32_t>(result);
}

void* KrelSubscriber::AllocateDataBuffer(int16_t type, int32_t length) {
  TraceInfo("Entering KrelSubscriber::AllocateDataBuffer");
  const size_t bytes = type == kCacheTypeText ? (length > 0 ? static_cast<size_t>(length) : 0)
                                               : CacheValueSize(type);
  void* buffer = bytes == 0 ? nullptr
                 : m_BufferMap.New(type == kCacheTypeText ? BufferKind::kArray : BufferKind::kSingle,
                                   bytes);
  TraceInfo("Leaving KrelSubscriber::AllocateDataBuffer");
  return buffer;
}
