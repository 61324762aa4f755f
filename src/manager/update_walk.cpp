// The server's side of a field change: the subscribed check, the update
// walk that marks slots and flags subscribers, and the deferred wake-up.
//
// The two fast paths read one record entry without the region mutex: a
// record nobody holds (SubscriberCounter 0 or less) costs one aligned load.
// Everything past that runs under the mutex, the queue writes of caching
// subscribers included (see WalkHeldRecord). Signals go out after it is
// released, so a slow wake never holds up a subscriber's own calls.
#include "cache/KrelSubscriptionCache.h"
#include "cache/cache_record.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/event/wakeup.h"
#include "region/collect_hints.h"
#include "region/pair_transactions.h"

using namespace krel;

bool KrelSubscriberMgr::IsFieldHeld(const KrelRecordStruct* record, int32_t fieldTag) {
  KrelFieldStruct* head = nullptr;
  ResultCode walked = kOk;
  {
    RegionLock lock(RegionWait::kSpinFirst);
    if (lock.held()) walked = FindFieldHead(Region(), record, fieldTag, &head);
  }
  if (walked != kOk) TraceError("KrelSubscriberMgr::IsSubscribed - ", walked);
  return head != nullptr;
}

void KrelSubscriberMgr::ProcessHeldRecord(const KrelRecordStruct* record, _IDANDFT idAndTag,
                                          int16_t dataType, void* value, _XUSTS timeStamp) {
  try {
    WalkHeldRecord(record, idAndTag, dataType, value, timeStamp);
  } catch (...) {
    // Nothing in the walk is meant to throw; if something does, the update
    // is abandoned with a trace line instead of unwinding into the server.
    TraceError("KrelSubscriberMgr::ProcessUpdate - ", kE_UNEXPECTED);
  }
}

void KrelSubscriberMgr::WalkHeldRecord(const KrelRecordStruct* record, _IDANDFT idAndTag,
                                       int16_t dataType, void* value, _XUSTS timeStamp) {
  PrepareServerTables();
  const RegionView region = Region();
  RetiredCaches retired;
  WalkLocked(region, record, idAndTag, dataType, value, timeStamp, &retired);
  // Closed by the closer's thread: closing files can wait for the disk.
  m_CacheCloser.Hand(&retired);
}

void KrelSubscriberMgr::WalkLocked(const RegionView& region, const KrelRecordStruct* record,
                                   _IDANDFT idAndTag, int16_t dataType, void* value,
                                   _XUSTS timeStamp, RetiredCaches* retired) {
  RegionLock lock(RegionWait::kSpinFirst);
  KrelFieldStruct* head = nullptr;
  ResultCode walked = lock.held() ? FindFieldHead(region, record, idAndTag.FieldTag, &head) : kOk;
  // Nothing to walk when no head was found (nullptr after damage too).
  const ResultCode chain = MarkFieldChange(
      region, head, [&] { return GetQuality(value, dataType); },
      [&](KrelFieldStruct* slot) {
        KrelSubscriberStruct* subscriber = region.SubscriberSlot(slot->SubscriberIndex);
        if (subscriber == nullptr) return;
        if (subscriber->IsCacheOn != 0) {
          // The value is queued before the mutex is released: a
          // subscription that ends first turns IsCacheOn off under the
          // mutex, and only then removes its queue, so a value decided for
          // it is either in the queue when it goes, or never decided.
          // Written later, it could reach the next subscription of the
          // same name. A ring write is a copy into shared memory; only a
          // queue spilling into its overflow file writes a file.
          PrepareCacheEntry(slot->SubscriberIndex, *subscriber);
          const ResultCode result = static_cast<ResultCode>(
              WriteToCache(slot->SubscriberIndex, idAndTag, dataType, value, timeStamp));
          if (result != kOk) {
            TraceError("KrelSubscriberMgr::ProcessUpdate's WriteToCache - ", result);
          }
        }
        HintCollect(slot->SubscriberIndex, *subscriber,
                    static_cast<int32_t>(slot - region.FieldSlot(0)));
        WakeUpSubscriber(slot->SubscriberIndex);
      });
  if (walked == kOk) walked = chain;
  if (lock.held()) TakeRetiredCaches(retired);
  // A damaged chain ends the walk where the damage is; the slots before it
  // were marked.
  if (walked != kOk) TraceError("KrelSubscriberMgr::ProcessUpdate - ", walked);
}

void KrelSubscriberMgr::HintCollect(int32_t subscriberIndex,
                                    const KrelSubscriberStruct& subscriber, int32_t fieldIndex) {
  const auto pid = static_cast<uint32_t>(subscriber.ProcessId);
  const uint32_t handle = subscriber.WakeupEventHandle;
  if (pid == 0 || handle == 0 || static_cast<size_t>(subscriberIndex) >= m_HintLinks.size()) {
    return;
  }
  platform::ServerEventLink& link = m_HintLinks[static_cast<size_t>(subscriberIndex)];
  // The same owner as last time costs nothing; a new one is linked once,
  // and one that could not be linked is tried again only after its next
  // wake-up (TakeWakeUp).
  if (!link.IsLinkedTo(pid, handle)) {
    RefusedOwner& refused = m_HintRefused[static_cast<size_t>(subscriberIndex)];
    if (refused.pid == pid && refused.handle == handle) return;
    if (link.Connect(pid, handle) != kOk) {
      refused = RefusedOwner{pid, handle};
      return;
    }
  }
  link.HintCollect(CollectHintOf(fieldIndex));
}

int16_t KrelSubscriberMgr::GetQuality(void* value, int16_t dataType) {
  const int16_t quality = MaskQualityWord(value, dataType);
  switch (quality) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case -1: return 8;
    default: return quality;
  }
}

uint32_t KrelSubscriberMgr::WakeUpSubscriber(int32_t index) {
  KrelSubscriberStruct* slot = Region().SubscriberSlot(index);
  // A flag already set is left alone: writing it again on every update
  // would take the slot's cache line from its owner, which reads its owner
  // words there on every call, for nothing.
  if (slot != nullptr && slot->NeedToWakeUp == 0 && slot->ProcessId != 0 &&
      slot->WakeupEventHandle != 0) {
    slot->NeedToWakeUp = 1;
  }
  return kOk;
}

void KrelSubscriberMgr::WakeUpSubscribers() {
  PrepareServerTables();
  // Under the mutex: take the flagged slots and clear their flags. Outside
  // it: signal them. A slot cleared here but claimed again before its
  // signal goes out is caught by the link's owner check.
  size_t pending = 0;
  {
    RegionLock lock(RegionWait::kSpinFirst);
    if (!lock.held()) return;
    const RegionView region = Region();
    const uint32_t* bitmap = region.SubscriberBitmap();
    const uint32_t words = region.SubscriberSlotCount() / 32 + 1;
    for (uint32_t word = 0; word < words; ++word) {
      // Set bits are free slots; the extra bits past the last slot are
      // always set, so they never come up here.
      for (uint32_t in_use = ~bitmap[word]; in_use != 0; in_use &= in_use - 1) {
        const int32_t index =
            static_cast<int32_t>(word * 32 + static_cast<uint32_t>(__builtin_ctz(in_use)));
        if (TakeWakeUp(region, index, &m_PendingWakeUps[pending])) ++pending;
      }
    }
  }
  for (size_t i = 0; i < pending; ++i) SignalWakeUp(m_PendingWakeUps[i]);
}

uint32_t KrelSubscriberMgr::WakeUpOneSubscriber(int32_t index) {
  PrepareServerTables();
  PendingWakeUp wake{};
  {
    RegionLock lock(RegionWait::kSpinFirst);
    if (!lock.held()) return static_cast<uint32_t>(lock.result());
    if (!TakeWakeUp(Region(), index, &wake)) return kOk;
  }
  return SignalWakeUp(wake);
}

bool KrelSubscriberMgr::TakeWakeUp(const RegionView& region, int32_t index,
                                   PendingWakeUp* wake) {
  KrelSubscriberStruct* slot = region.SubscriberSlot(index);
  if (slot == nullptr || slot->ProcessId == 0 || slot->WakeupEventHandle == 0 ||
      slot->NeedToWakeUp == 0) {
    return false;
  }
  *wake = PendingWakeUp{index, static_cast<uint32_t>(slot->ProcessId), slot->WakeupEventHandle};
  slot->NeedToWakeUp = 0;
  // An owner whose hint link could not be made is tried again after each
  // wake-up, as its wake link is: a failure that passes (no descriptor
  // left for a moment) then costs its collects no more than this pass.
  if (static_cast<size_t>(index) < m_HintRefused.size()) {
    m_HintRefused[static_cast<size_t>(index)] = RefusedOwner{};
  }
  return true;
}

uint32_t KrelSubscriberMgr::SignalWakeUp(const PendingWakeUp& wake) {
  // The link is keyed on the slot's current owner: a slot freed and claimed
  // again by another process or subscription gets a new link, and the link
  // to the earlier event is dropped.
  std::lock_guard<std::mutex> links(m_EventLinkMutex);
  platform::ServerEventLink& link = m_EventHandleMap[static_cast<size_t>(wake.index)];
  // Connecting to the pair the link already has costs nothing.
  const ResultCode result = link.Connect(wake.process_id, wake.event_handle);
  if (result != kOk) {
    TraceError("KrelSubscriberMgr::WakeUpSubscriber - ", result);
  } else {
    link.Signal();
  }
  return static_cast<uint32_t>(result);
}
