// The server takes a subscription away: its pairs, its record counts, its
// queue and its slot go back to the region (the sweep of timed-out
// subscribers, the key check).
//
// The owner may be running while this happens, and it collects its marks
// without the region mutex. So the slot is made no longer its own first
// (State 2 while its pairs are still linked), then the server waits for any
// collect the owner is inside (the collect guard of its event cell,
// event_cell.h), and only then are its field slots freed, where another
// subscription may claim them. The pairs go in slices, like a
// subscriber's own release, so that subscribers' calls never wait long
// behind the server either; the queue's files go while the mutex is free,
// after queuing for the slot was turned off under it.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "cache/KrelSubscriptionCache.h"
#include "cache/region_queue.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/event/wakeup.h"
#include "region/pair_transactions.h"
#include "region/slot_allocator.h"
#include "region/subscriber_slot.h"

using namespace krel;

namespace {

// Pairs released per hold of the mutex.
constexpr uint32_t kReleaseSlice = 256;
// How long the server waits for an owner's collect. A collect takes
// microseconds; only an owner stopped in the middle of one (a debugger,
// SIGSTOP) holds it longer, and then the server goes on and says so.
constexpr auto kCollectWait = std::chrono::seconds(1);

}  // namespace

void KrelSubscriberMgr::AwaitOwnerCollect(int32_t index, uint32_t processId,
                                          uint32_t eventHandle) {
  if (index < 0 || static_cast<size_t>(index) >= m_EventHandleMap.size()) return;
  // The slot's own link, which a wake-up pass in another thread may use as
  // well: both link it to the same owner, and each look is made under the
  // links' mutex.
  const auto owner_collects = [&](bool* linked) {
    std::lock_guard<std::mutex> links(m_EventLinkMutex);
    platform::ServerEventLink& link = m_EventHandleMap[static_cast<size_t>(index)];
    // An owner that is gone cannot be collecting; a link that cannot be
    // made names no live owner.
    *linked = link.Connect(processId, eventHandle) == kOk;
    return *linked && link.OwnerIsCollecting();
  };
  const auto deadline = std::chrono::steady_clock::now() + kCollectWait;
  bool linked = false;
  while (owner_collects(&linked)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      TraceError("KrelSubscriberMgr::CleanupSubscriber went on while its owner still collects - ",
                 kE_UNEXPECTED);
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void KrelSubscriberMgr::CleanupSubscriber(int32_t index, bool purgeCache) {
  RemoveSubscribers({index}, purgeCache, nullptr, kSlotSweptByServer);
}

void KrelSubscriberMgr::CleanupSubscribers() {
  TraceInfo("Entering KrelSubscriberMgr::CleanupSubscribers");
  // One time for the whole sweep, so every slot is judged against the same
  // moment.
  const double now = GetCurrentDateTime();
  // Every slot taken has its owner's event looked at (the collect guard):
  // one opening of the events object serves the whole sweep, where each
  // slot's look would open and close it again (and, when no live process
  // holds it, make and remove it each time). Without it each look opens
  // its own, as outside a sweep.
  const platform::EventsHold events;
  const RegionView region = Region();
  const uint32_t slots = region.header() != nullptr ? region.header()->MaxSubscribers : 0;
  std::vector<int32_t> candidates;
  for (uint32_t index = 0; index < slots; ++index) {
    const KrelSubscriberStruct* slot = region.SubscriberSlot(static_cast<int32_t>(index));
    if (slot == nullptr) break;
    // A look without the mutex picks the candidates, in ascending order;
    // RemoveSubscribers judges them again under it and removes them
    // together.
    if (LoadSlotProcessId(slot) != 0 && HasTimedOut(slot, now)) {
      candidates.push_back(static_cast<int32_t>(index));
    }
  }
  RemoveSubscribers(candidates, true, &now, kSlotSweptByServer);
  TraceInfo("Leaving KrelSubscriberMgr::CleanupSubscribers");
}

void KrelSubscriberMgr::CleanupCache(int32_t index) {
  char queue_name[sizeof(KrelSubscriberStruct::SubscriberName)] = {};
  bool cached = false;
  {
    RegionLock lock;
    const KrelSubscriberStruct* slot = lock.held() ? Region().SubscriberSlot(index) : nullptr;
    if (slot != nullptr && LoadSlotProcessId(slot) != 0 && slot->IsCacheOn != 0) {
      cached = true;
      std::memcpy(queue_name, slot->SubscriberName, sizeof queue_name - 1);
    }
  }
  if (cached) {
    RemoveSubscriptionQueue(queue_name);
  } else {
    TraceInfo("Entering KrelSubscriberMgr::CleanupCache");
    TraceInfo("Leaving KrelSubscriberMgr::CleanupCache");
  }
}

void KrelSubscriberMgr::RemoveSubscribers(const std::vector<int32_t>& candidates, bool purgeCache,
                                          const double* sweptAt, int16_t takenState) {
  if (candidates.empty()) return;
  PrepareServerTables();
  // A slot taken away, with what its removal needs after the mutex is
  // released.
  struct Taken {
    int32_t index;
    uint32_t process_id;
    uint32_t event_handle;
    bool cached;
    char queue_name[sizeof(KrelSubscriberStruct::SubscriberName)];
  };
  std::vector<Taken> taken;
  std::vector<int32_t> taken_indices;
  {
    RegionLock lock;
    if (!lock.held()) return;
    for (const int32_t index : candidates) {
      KrelSubscriberStruct* slot = Region().SubscriberSlot(index);
      // The sweep's judgement holds only if the owner has not read since:
      // its stamp is written under this mutex.
      if (slot == nullptr || LoadSlotProcessId(slot) == 0 || LoadSlotState(slot) != kSlotActive ||
          (sweptAt != nullptr && !HasTimedOut(slot, *sweptAt))) {
        continue;
      }
      TraceInfo("Entering KrelSubscriberMgr::CleanupSubscriber");
      Taken t{index, static_cast<uint32_t>(LoadSlotProcessId(slot)), LoadSlotEventHandle(slot),
              slot->IsCacheOn != 0, {}};
      std::memcpy(t.queue_name, slot->SubscriberName, sizeof t.queue_name - 1);
      // No longer the owner's: its next call fails with -2034 (-2059 for a
      // key check), and a collect that starts from here on takes nothing.
      StoreSlotOwner(slot, static_cast<int32_t>(t.process_id), t.event_handle, takenState);
      // Nothing more is queued for it: what was decided is in its files.
      slot->IsCacheOn = 0;
      taken.push_back(t);
      taken_indices.push_back(index);
    }
  }
  if (taken.empty()) return;
  for (const Taken& t : taken) AwaitOwnerCollect(t.index, t.process_id, t.event_handle);
  // The record side of all their pairs together: a pair several of them
  // hold has its chain walked once, not once per holder. Then each one's
  // chain and slots, from the front, a slice per hold of the mutex.
  bool released = true;
  SweptRecordSide record_side(Region(), taken_indices);
  while (released && !record_side.done()) {
    RegionLock lock;
    const ResultCode unlinked =
        lock.held() ? record_side.Continue(Region(), kReleaseSlice) : lock.result();
    if (unlinked != kOk) {
      // Some of their slots may still be on their record chains: none is
      // released, and the slots stay taken (the check after a holder's
      // death repairs what was cut short).
      TraceError("KrelSubscriberMgr::CleanupSubscriber - ", unlinked);
      released = false;
    }
  }
  for (const Taken& t : taken) {
    if (!released) break;
    SubscriberPairRelease release;
    bool begun = false;
    while (!begun || !release.done()) {
      RegionLock lock;
      if (!lock.held()) break;
      const ResultCode step = begun ? release.Continue(Region(), kReleaseSlice)
                                    : release.Begin(Region(), t.index, /*record_side_done=*/true);
      begun = true;
      if (step != kOk) {
        TraceError("KrelSubscriberMgr::CleanupSubscriber - ", step);
        break;
      }
    }
  }
  for (const Taken& t : taken) {
    if (purgeCache && t.cached) RemoveSubscriptionQueue(t.queue_name);
  }
  RetiredCaches retired;
  {
    RegionLock lock;
    for (const Taken& t : taken) {
      KrelSubscriberStruct* slot = lock.held() ? Region().SubscriberSlot(t.index) : nullptr;
      // Still the one taken away (nobody claims a slot in use), and every
      // pair of it gone: free and zeroed, in the state it was taken with.
      // A damaged chain keeps the slot, whose chain still leads to what is
      // left.
      if (slot != nullptr && slot->FirstFieldEntry == 0 && LoadSlotState(slot) == takenState &&
          IsSubscriberSlotInUse(Region(), t.index)) {
        MarkSubscriberSlot(Region(), t.index, true);
        ClearSubscriberSlot(slot, takenState);
      }
      if (lock.held()) CleanupMaps(t.index);
      TraceInfo("Leaving KrelSubscriberMgr::CleanupSubscriber");
    }
    if (lock.held()) TakeRetiredCaches(&retired);
  }
  m_CacheCloser.Hand(&retired);
}

void KrelSubscriberMgr::CleanupMaps(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= m_CacheMap.size()) return;
  const KrelSubscriberStruct* slot = Region().SubscriberSlot(index);
  if (slot == nullptr) return;
  const uint32_t owner = static_cast<uint32_t>(LoadSlotProcessId(slot));
  const uint32_t handle = LoadSlotEventHandle(slot);
  {
    std::lock_guard<std::mutex> links(m_EventLinkMutex);
    platform::ServerEventLink& link = m_EventHandleMap[static_cast<size_t>(index)];
    if (owner == 0 || LoadSlotState(slot) != kSlotActive || !link.IsLinkedTo(owner, handle)) {
      link.Disconnect();
    }
  }
  CacheEntry& entry = m_CacheMap[static_cast<size_t>(index)];
  const bool same_queue =
      owner != 0 && slot->IsCacheOn != 0 &&
      std::memcmp(entry.queue_name, slot->SubscriberName, sizeof entry.queue_name) == 0;
  // Values of the slot's next subscription go to its own queue
  // (PrepareCacheEntry), and handles on removed files are let go now.
  if (!same_queue) {
    RetireCache(entry);
    entry = CacheEntry{};
  }
}

void KrelSubscriberMgr::RemoveSubscriptionQueue(const char* queueName) {
  TraceInfo("Entering KrelSubscriberMgr::CleanupCache");
  try {
    KrelSubscriptionCache cache;
    const uint32_t set_up = SetupRegionQueue(cache, queueName, *m_Header, ServerCacheFolder());
    if (set_up != kOk) {
      TraceError("KrelSubscriberMgr::CleanupCache - ", static_cast<int32_t>(set_up));
    } else {
      // The subscription has ended: its files go, as at a subscriber's own
      // end; a writer or reader still holding them is told (qv_interfaces.h).
      cache.Close();
    }
  } catch (...) {
    TraceError("KrelSubscriberMgr::CleanupCache - ", kE_UNEXPECTED);
  }
  TraceInfo("Leaving KrelSubscriberMgr::CleanupCache");
}
