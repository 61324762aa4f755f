// One subscription inside a subscriber process.
//
// A KrelSubscriber holds one subscriber slot of the region, the
// subscription's wake-up event, its records (each holding its fields, each
// owning one field slot), its value cache, and the buffers it handed to the
// caller and has not had back. The process's handles map to objects through
// the static m_SubscriberMap, guarded by m_SubscriberCriticalSection.
//
// Region access: every operation that reads or changes the slot, the
// chains or the counters takes the region mutex (RegionLock) for its
// duration; the mutex is recursive, so the pair operations run inside
// X_Subscribe's lock too.
//
// Threads: the handle map is safe from any thread. One subscription must
// not be used from two threads at once (its maps are not guarded), and a
// handle must not be used while another thread unsubscribes it.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "KrelSubAPI.h"
#include "region/SharedMemory.h"
#include "region/pair_transactions.h"
#include "region/region_layout.h"
#include "subscriber/QvSimpleMap.h"
#include "subscriber/buffer_ledger.h"

class KrelRecord;
class KrelSubscriptionCache;
// A slot's owner words as a reconnect found them (subscriber_reconnect.cpp).
struct ReconnectedSlotWords;

namespace krel {
class RegionLock;
}
namespace krel::platform {
class WakeupEvent;
}

class KREL_API KrelSubscriber {
 public:
  KrelSubscriber();
  virtual ~KrelSubscriber();

  // A copy would share, and later release twice, its source's event, cache
  // and map storage; the library never copies a subscription.
  KrelSubscriber(const KrelSubscriber&) = delete;
  KrelSubscriber& operator=(const KrelSubscriber&) = delete;

  // Opens the subscription: claims a slot, creates the event, sets the
  // cache up. On success `handle` receives the handle and the object is in
  // the handle map; on failure `handle` is -1 and everything is released.
  uint32_t Initialize(int32_t& handle, const char* name, int32_t timeout, bool cacheOn);

  // Takes over the subscription in slot `index`, whose process has ended
  // (KrelSubscriberMgr::CanReconnect): the slot gets this process, a new
  // event and a fresh LastReadTime, and the object rebuilds its records and
  // fields from the slot's chain and reopens the cache under the name,
  // claiming and linking nothing. On success `handle` receives index + 1
  // and the object is in the handle map; on failure `handle` is -1, the
  // slot is as it was before the call and so is the rest of the region
  // (unless the server took the subscription away meanwhile).
  // -2054 for an object that holds a subscription already.
  uint32_t Reconnect(int32_t& handle, int32_t index);
  // The same, continuing `checkHold`, the caller's hold of the region mutex
  // in which it found the owner ended (X_Reconnect): the slot is rewritten
  // still inside it, so no other process can take the subscription between
  // the check and the take-over; then the hold is released and the objects
  // are built in slices of the chain, so that the server never waits long
  // behind a large subscription.
  uint32_t Reconnect(int32_t& handle, int32_t index, krel::RegionLock* checkHold);

  // 0 while the slot still belongs to this object; -2034, -2059, -2039 or
  // -2040 once the server cleaned it up or it was claimed again. Reads the
  // slot's owner words without the region mutex (subscriber_slot.h).
  uint32_t IsSubscriberValid();
  // IsSubscriberValid for a call that goes on to work on the slot, made
  // once the call holds what it needs (the region mutex, or the collect
  // guard): the handle check before it may be out of date by then. A
  // failure is the call's result, and marks the object as lost.
  uint32_t CheckSlotStillOurs();
  // A call found the slot no longer this object's and told its caller so:
  // the object is to be dropped now, as the handle check drops it, so that
  // the caller's next call gets -2022 and the event and buffers go.
  bool HasLostItsSlot() const { return m_SlotLost; }
  uint32_t SetTimeout(int32_t minutes);
  // Releases everything the object holds, in the region only while the
  // slot is still its own.
  void Cleanup();

  // Pair operations.
  uint32_t AddRecordField(int32_t recordId, int32_t fieldTag, int16_t mask);
  uint32_t RemoveRecordField(int32_t recordId, int32_t fieldTag);
  uint32_t UpdateRecordField(int32_t recordId, int32_t fieldTag, int16_t mask);

  // Collecting.
  // The handle stored in the slot's WakeupEventHandle; 0 without a slot.
  uint32_t GetWakeupEventHandle();
  // Waits for the wake-up event: 0 signalled, -2042 on time-out, a positive
  // system code when the wait failed.
  uint32_t WaitForWakeup(uint32_t milliseconds);
  // Switches the event to descriptor mode and gives its descriptor.
  uint32_t GetWakeupDescriptor(int* fd);
  uint32_t GetUpdatedFields(_IDANDFT** pairs, int32_t* count, int16_t** codes);
  uint32_t GetSubscribedRecordAndFields(_IDANDFT* pairs, int16_t* masks, int32_t capacity,
                                        int32_t& total);

  // The value cache.
  // Takes the oldest queued value out; the value buffer is recorded and
  // belongs to the caller until FreeDataBuffer. -2026 without a cache.
  uint32_t ReadFromCache(int32_t& recordId, int32_t& fieldTag, _XUSTS& timeStamp,
                         int16_t& cacheType, void** value, int16_t& size, int16_t& quality,
                         int16_t& auxWord, _XUSTS& auxStamp);
  // A recorded buffer of cache type `type` (6: `length` bytes); nullptr for
  // any other type or when memory runs out.
  void* AllocateDataBuffer(int16_t type, int32_t length);

  // Buffers handed to the caller.
  // Frees a buffer this subscription handed out; -2028 for any other.
  uint32_t FreeDataBuffer(void* buffer);

  // The object for `handle`, or nullptr.
  static KrelSubscriber* GetSubscriber(int32_t handle);

  int32_t GetSubscriberStructIndex() const { return m_SubscriberIndex; }
  int32_t GetTotalRecordFieldPairs();
  KrelSubscriptionHeader* GetKrelSubscriptionHeader() const { return m_Header; }
  SharedMemory& GetSharedMemory() { return m_SharedMemory; }
  int32_t GetHandle() const { return m_Handle; }
  bool IsCacheOn() const { return m_IsCacheOn; }
  KrelSubscriptionCache* GetCache() const { return m_Cache; }
  // Opens the subscription's queue when it caches, making its files (so
  // that the server's first write finds them there rather than making them
  // under the mutex), and empties what a subscription of the name in an
  // earlier region left; removes them again when a sweep took the
  // subscription `name` away meanwhile and nobody holds the name. For a
  // new subscription only, before its pairs.
  // REQUIRES: the region mutex is not held (file work).
  void PrepareCacheFiles(const char* name);

  // Stamps the slot's LastReadTime with the current time.
  // REQUIRES: the region mutex is held.
  uint32_t UpdateLastReadTime();
  // UpdateLastReadTime for a call that counts as activity (a collect, a
  // cached read): takes the region mutex only when the stamp, which has
  // whole seconds, would change.
  void StampActivity();

  // The slot, or nullptr before one was chosen.
  KrelSubscriberStruct* Slot() const;

  // Points the object, its records and their fields at the process's view
  // of the region. After X_EndSubscriptionAPI and a later attach the region
  // may be mapped at another address, and every based offset must be taken
  // from the new one. Costs one comparison when nothing moved.
  // REQUIRES: the manager is attached.
  void FollowProcessView();

 private:
  uint32_t Initialize(const char* name, int32_t timeout, bool cacheOn);
  uint32_t GetKrelSubscriberStruct(const char* name, int32_t timeout);
  uint32_t SetupCache(const char* name);
  // Builds one record object per record of the slot's subscriber chain, in
  // chain order (newest pair first), each with a field object adopting each
  // of its slots. Changes nothing in the region. Takes the region mutex a
  // slice of the chain at a time, checking each time that the slot is
  // still this object's.
  uint32_t ReconstructRecordFields();
  // Undoes a take-over that failed: puts the slot's owner words back from
  // `previous` when given and the slot is still this object's, lets the
  // objects made so far go without touching their slots, and returns the
  // object to its constructed state.
  void AbandonReconnect(const ReconnectedSlotWords* previous);
  // The take-over itself: a new event, then the slot's owner words (kept in
  // *previous first, *rewritten set) and the cache. REQUIRES: the region
  // mutex is held.
  uint32_t TakeOverSlot(int32_t index, ReconnectedSlotWords* previous, bool* rewritten);
  // Replaces the cache object by a fresh one for the same queue.
  void ResetCache();
  // Removes the subscription's queue with its files, when it caches.
  // REQUIRES: the slot's IsCacheOn was turned off under the region mutex
  // while the slot was still ours, so that no write of the server's (which
  // hold it too) falls between the removal and the slot's release.
  void CleanupCache();
  void GetNextSubscriberStructIndex(int32_t& index);
  void SetSubscribersBitMap(int32_t index, bool release);
  void AddToSubscriberMap(int32_t handle);
  void RemoveFromSubscriberMap();
  uint32_t IncrementSubscriberCounter(int32_t recordId);
  uint32_t DecrementSubscriberCounter(int32_t recordId);
  // Frees what the object holds in this process alone: its cache object,
  // handle-map entry, buffers and event. The region is not touched.
  void ReleaseProcessObjects();
  // The record object of `recordId`, or nullptr.
  KrelRecord* FindRecord(int32_t recordId) const;
  // Adds a new record object after the others; false when memory runs out.
  bool AddRecord(KrelRecord* record);
  // Takes the record object of `recordId` out of both maps (not deleting it).
  void ForgetRecord(int32_t recordId);
  // Destroys every record object; `abandon`: without releasing their slots.
  void DestroyRecords(bool abandon);
  void RebuildCollectPlan();
  // Runs `work(record)` under the region mutex on the record object of
  // `recordId`, once the slot is found still this subscription's; -2018,
  // traced with `failureText`, when no pair of that record is held.
  template <typename Work>
  krel::ResultCode OnHeldRecord(int32_t recordId, const char* failureText, Work&& work);

  // The subscription keeps a value cache.
  bool m_IsCacheOn;
  // -1 until initialisation succeeds, then m_SubscriberIndex + 1.
  int32_t m_Handle;
  // The process that made the object.
  uint32_t m_ProcessId;
  // The wake-up event; nullptr until created.
  krel::platform::WakeupEvent* m_WakeupEvent;
  // The value cache; nullptr without one.
  KrelSubscriptionCache* m_Cache;
  // The claimed subscriber slot; -1 until claimed.
  int32_t m_SubscriberIndex;
  // Based offset of the chosen slot; 0 until chosen.
  BasedOffset m_SubscriberStruct;
  // The region header, g_BaseAddress; set at initialisation.
  KrelSubscriptionHeader* m_Header;
  // The subscription's own segment object (its own mutex handle).
  SharedMemory m_SharedMemory;
  // Records on which the subscription holds pairs, in the order of their
  // first pair.
  QvSimpleMap<int32_t, KrelRecord*> m_RecordMap;
  // The same records by id, for look-ups that stay cheap with many records.
  std::unordered_map<int32_t, KrelRecord*> m_RecordIndex;
  // Every pair's own slot in the order a collect reports them (records in
  // m_RecordMap order, ascending tags within each), rebuilt after the pairs
  // change; a collect walks it and nothing else.
  std::vector<krel::CollectEntry> m_CollectPlan;
  bool m_CollectPlanStale = true;
  // The pairs a collect took, kept between collects so that a collect
  // allocates nothing but the caller's two arrays.
  std::vector<_IDANDFT> m_Changed;
  // Buffers handed to the caller and not yet freed, each with its kind.
  BufferLedger m_BufferMap;
  // Set by CheckSlotStillOurs on a failure.
  bool m_SlotLost = false;

  static QvSimpleMap<int32_t, KrelSubscriber*> m_SubscriberMap;
  static std::mutex m_SubscriberCriticalSection;
};
