// The process's region manager.
//
// Every process that loads the library has exactly one KrelSubscriberMgr,
// made at load and destroyed at unload. In the historian's server it
// creates and lays out the subscription region at set-up; everywhere else
// (and in the server for calls made before set-up) it attaches to the
// existing region on the first exported call that needs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "KrelSubAPI.h"
#include "diag/trace.h"
#include "manager/cache_closer.h"
#include "region/SharedMemory.h"
#include "region/region_geometry.h"
#include "region/region_init.h"
#include "region/region_layout.h"

class KrelSubscriptionCache;

namespace krel::platform {
class NamedMutex;
class ServerEventLink;
}

class KREL_API KrelSubscriberMgr {
 public:
  KrelSubscriberMgr();
  virtual ~KrelSubscriberMgr();

  // The library never copies its manager, and a copy would share (and
  // later close twice) the handles of its source.
  KrelSubscriberMgr(const KrelSubscriberMgr&) = delete;
  KrelSubscriberMgr& operator=(const KrelSubscriberMgr&) = delete;

  // Server set-up: creates the segment for the given limits and lays out
  // an empty region. -2001 when this process set up already; -2010 when
  // the limits give a region that does not fit in 32 bits; E_INVALIDARG
  // when the cache folder does not fit in CachedLocation (no more than 260
  // bytes of cachedLocation are read) or cachedFileSize is above
  // kMaxCachedFileSize; else the segment's result (-2003, -2060, a system
  // code).
  uint32_t Initialize(uint32_t maxSubscribers, uint32_t maxRecordFieldPairs, uint32_t timeout,
                      uint32_t cachedFileSize, const char* cachedLocation,
                      uint32_t stopQueuingFileSize);
  // Opens the existing region; 0 at once when attached. A region whose
  // header does not describe the mapping is refused with -2012.
  uint32_t Attach();
  bool IsAttached() const { return m_Attached.load(std::memory_order_acquire); }
  // Releases the manager's objects and unmaps the region.
  void Terminate();

  // Region layout.
  uint32_t ComputeSharedMemorySize(uint32_t maxSubscribers, uint32_t maxRecordFieldPairs);
  uint32_t InitializeKrelSubscriberHeader(uint32_t maxSubscribers, uint32_t maxRecordFieldPairs,
                                          uint32_t timeout, uint32_t totalReservedMem,
                                          uint32_t cachedFileSize, const char* cachedLocation,
                                          uint32_t stopQueuingFileSize);
  // Writes the default cache folder into dst (260 bytes): the value of
  // "TALVEN_GROUP_FOLDER_NAME" followed by "/Subscriptions/Cache". Returns
  // false, with dst empty, when that does not fit.
  static bool GetDefaultCacheFilePath(char* dst);

  // The server's slot allocator calls (REQUIRES: attached, region mutex held).
  void GetNextSubscriberStructIndex(int32_t& index);
  void SetSubscribersBitMap(int32_t index, bool release);
  void SetFieldsBitMap(int32_t index, bool release);

  // Checks before a subscription is opened. CheckConfigurationLimit: room
  // for a subscriber with `count` pairs (-2005, -2044, -2043).
  // IsNameUsed: -2046 for a name over 31 characters (no more than 32 bytes
  // of it are read), -2045 when a slot has it, ignoring ASCII case.
  uint32_t CheckConfigurationLimit(uint32_t count);
  uint32_t IsNameUsed(const char* name);
  // The reconnect's check: sets `index` to the active subscription named
  // `name` (ASCII case ignored) and gives 0 when it may be taken over, its
  // process having ended; otherwise `index` is -1 and the result -2047 (no
  // active subscription has the name) or CheckActiveSubscriber's code.
  // The caller holds the region mutex from here through the take-over, so
  // that no other process can take the same subscription meanwhile.
  uint32_t CanReconnect(const char* name, int32_t& index);

  // The server's update calls (REQUIRES: attached).
  // Whether the record (recordOnly 1), or the pair, is subscribed. Record
  // ids outside the record table are never subscribed.
  // Inline, so that a record nobody holds costs one load and the trace
  // test.
  bool IsSubscribed(int32_t recordId, int32_t fieldTag, int32_t recordOnly) {
    const krel::TracedCall traced("Entering KrelSubscriberMgr::IsSubscribed",
                                  "Leaving KrelSubscriberMgr::IsSubscribed");
    const KrelRecordStruct* record = HeldRecord(recordId);
    return record != nullptr && (recordOnly == 1 || IsFieldHeld(record, fieldTag));
  }
  // Marks every slot of the pair whose quality mask lets the update pass,
  // queues the value for caching subscribers, and flags the subscribers
  // for the next wake-up. Always 0.
  uint32_t ProcessUpdate(_IDANDFT idAndTag, int16_t dataType, void* value, _XUSTS timeStamp) {
    const krel::TracedCall traced("Entering KrelSubscriberMgr::ProcessUpdate",
                                  "Leaving KrelSubscriberMgr::ProcessUpdate");
    if (const KrelRecordStruct* record = HeldRecord(idAndTag.RecordId)) {
      ProcessHeldRecord(record, idAndTag, dataType, value, timeStamp);
    }
    return 0;
  }
  // Signals every flagged subscriber once and clears the flags.
  void WakeUpSubscribers();

  // Takes subscription `index` away: its slot no longer its owner's first
  // (State 2), then, once the owner is out of any collect, its pairs
  // released (record counts lowered), its queue removed when `purgeCache`
  // and it cached, and the slot freed and zeroed with State 2. Nothing for
  // a slot without a ProcessId. The mutex is held in slices, never while
  // waiting for the owner or working on files.
  void CleanupSubscriber(int32_t index, bool purgeCache);
  // The sweep: takes away every subscription that has not read for longer
  // than its own time-out (LastReadTime older than Timeout minutes; equal
  // keeps it). Whether a process still runs is not looked at. The time-out
  // is judged again under the mutex, so a subscriber that reads while the
  // sweep passes keeps its subscription.
  void CleanupSubscribers();
  // Removes the queue of subscription `index` with its files when the slot
  // caches. REQUIRES: the mutex is not held (file work).
  void CleanupCache(int32_t index);

  // The saved subscriptions file (saved_subscriptions.cpp).
  // Writes the region's byte image to the file GetKrelSubscriptionAPIFileName
  // names, replacing the previous file only once the new one is complete
  // and synced. 0 (also when there is no file name); -2056 when the file
  // cannot be created; -2057 when writing, syncing or renaming it fails.
  // REQUIRES: attached.
  uint32_t SaveKrelSubscriptions();
  // "$TALVEN_GROUP_FOLDER_NAME/Subscriptions/KrelSubscription.dat" into
  // buffer, whose capacity *length gives; on success *length is the path's
  // length. False, with buffer untouched, when the variable is not defined
  // or the path and its NUL do not fit.
  static bool GetKrelSubscriptionAPIFileName(char* buffer, int32_t* length);
  // Saved images are never read back: always false, header and image left
  // alone.
  bool GetSavedSubscriptionsInfo(KrelSubscriptionHeader* header, uint8_t** image);

  // The database key and the statistics (subscription_key.cpp,
  // subscription_info.cpp). REQUIRES: attached.
  // Stores the key; 0, or the lock's code when the region cannot be locked.
  uint32_t UpdateSubscriptionKey(_XUSTS key);
  // 0 when the key matches; -2058 when it does not, after ending every
  // active subscription when `cleanup` (their slots are left in State 4).
  uint32_t CheckAndValidateSubscription(_XUSTS key, bool cleanup);
  // E_INVALIDARG for a null info; else 0 with info filled.
  uint32_t GetSubscriptionInfo(tagKrelSubscriptionInfo* info);
  uint32_t GetSubscriptionInfoV2(tagKrelSubscriptionInfoV2* info);

  // The region dump (diag/manager_dump.cpp): the whole region as text on
  // standard output, copied out in slices under the region mutex and
  // printed outside it. 0, also for a damaged region (the text says where);
  // the lock's code when the mutex cannot be taken (nothing is printed, or,
  // when a later slice fails, a line saying the dump was cut short).
  // REQUIRES: attached.
  uint32_t DumpSubscriptionMemory();
  // The same, but the bitmap sections show only words with a slot in use.
  uint32_t DumpSubscriptionMemoryInUse();

  // How long a slot's queue is left alone after the queue component failed
  // on it (a folder missing or not writable, damaged files another process
  // holds): values reported for the slot meanwhile are dropped, and the
  // first update after it opens the queue again. Opening a failed queue
  // costs several times an update, so it is not tried on every one.
  static constexpr int64_t kCacheRetryWaitNs = 1'000'000'000;

  // The region mutex (see region_lock.h). LockRegion: 0 when held and the
  // region may be walked (after a holder's death: checked, and its
  // leftovers repaired); kErrorFileCorrupt when it was found abandoned and
  // the region fails its check (then, and from then on, nothing is held);
  // E_OUTOFMEMORY when that check could not run (nothing is held, and the
  // next locker checks). With `checkAnyway` the check and repairs run even
  // when no holder died (a set-up carrying on a gone server's region,
  // which also finishes the removals of subscribers that server began).
  // With `spinFirst` the caller tries on the CPU for a while before it
  // sleeps (RegionWait::kSpinFirst).
  int32_t LockRegion(bool checkAnyway = false, bool spinFirst = false);
  void UnlockRegion();
  // False once a take-over found the region damaged: nothing walks it.
  bool IsRegionTrusted() const { return !m_RegionUntrusted.load(std::memory_order_acquire); }

  // Returns once every cache object the server let go of is closed (they
  // are closed by a thread of their own, see cache_closer.h).
  void AwaitClosedCaches() { m_CacheCloser.Drain(); }

  // The region as this process maps it (REQUIRES: attached).
  krel::RegionView Region() const;
  KrelSubscriptionHeader* Header() const { return m_Header; }
  // The folder of this process's own set-up (m_ServerCacheFolder), or
  // nullptr when it set none up: then only the header names one.
  const char* ServerCacheFolder() const {
    return m_ServerCacheFolder[0] != '\0' ? m_ServerCacheFolder : nullptr;
  }
  SharedMemory& Segment() { return m_SharedMemory; }

 private:
  // The record table entry of `recordId` when somebody holds the record
  // (SubscriberCounter above 0), else nullptr; ids outside the table are
  // never held. One load, without the region mutex: a stale count only
  // decides whether the locked walk is tried.
  const KrelRecordStruct* HeldRecord(int32_t recordId) const {
    if (m_RecordTable == nullptr || static_cast<uint32_t>(recordId) >= kRecordTableEntries) {
      return nullptr;
    }
    const KrelRecordStruct* record = m_RecordTable + recordId;
    const int16_t holders = std::atomic_ref<int16_t>(const_cast<int16_t&>(record->SubscriberCounter))
                                .load(std::memory_order_relaxed);
    return holders > 0 ? record : nullptr;
  }
  // The locked halves of the two calls above.
  bool IsFieldHeld(const KrelRecordStruct* record, int32_t fieldTag);
  void ProcessHeldRecord(const KrelRecordStruct* record, _IDANDFT idAndTag, int16_t dataType,
                         void* value, _XUSTS timeStamp);
  void WalkHeldRecord(const KrelRecordStruct* record, _IDANDFT idAndTag, int16_t dataType,
                      void* value, _XUSTS timeStamp);
  // The walk's part under the region mutex; cache objects it stops using
  // are handed out in *retired.
  using RetiredCaches = krel::CacheCloser::Objects;
  void WalkLocked(const krel::RegionView& region, const KrelRecordStruct* record,
                  _IDANDFT idAndTag, int16_t dataType, void* value, _XUSTS timeStamp,
                  RetiredCaches* retired);

  // A flagged subscriber taken out of the region for signalling.
  struct PendingWakeUp {
    int32_t index;
    uint32_t process_id;
    uint32_t event_handle;
  };

  // Whether the process a subscriber slot (its based offset) records still
  // holds the subscription: 0 when it has ended, else -2049 ... -2052
  // (reconnect_checks.h). REQUIRES: the region mutex is held.
  uint32_t CheckActiveSubscriber(BasedOffset slot);

  int16_t GetQuality(void* value, int16_t dataType);
  uint32_t WriteToCache(int32_t subscriberIndex, _IDANDFT idAndTag, int16_t dataType,
                        void* value, _XUSTS timeStamp);
  // Makes the slot's cache entry name the queue of the slot's current
  // subscription, replacing an entry made for an earlier one, and makes
  // its cache object again once a wait after a failure is over.
  // REQUIRES: the region mutex is held; the slot caches.
  void PrepareCacheEntry(int32_t index, const KrelSubscriberStruct& slot);
  uint32_t WakeUpSubscriber(int32_t index);
  uint32_t WakeUpOneSubscriber(int32_t index);
  // Takes slot `index`'s pending wake-up into *wake and clears its flag;
  // false when the slot has none. REQUIRES: the region mutex is held.
  bool TakeWakeUp(const krel::RegionView& region, int32_t index, PendingWakeUp* wake);
  uint32_t SignalWakeUp(const PendingWakeUp& wake);
  // Waits, bounded, while the owner (processId, eventHandle) of slot
  // `index` is inside a collect. REQUIRES: the mutex is not held.
  void AwaitOwnerCollect(int32_t index, uint32_t processId, uint32_t eventHandle);
  // CleanupSubscriber's work for several slots at once (their pairs are
  // released together, see SweptPairRelease); with `sweptAt` a slot is
  // taken only when it has timed out by then (judged under the mutex). A
  // slot is in `takenState` from the moment it is taken to the end (State
  // 2 for a sweep, 4 for a key check), so its owner learns why at once.
  void RemoveSubscribers(const std::vector<int32_t>& candidates, bool purgeCache,
                         const double* sweptAt, int16_t takenState);
  // Drops the server's event link and cache object of slot `index` when
  // they were made for another owner or subscription than the slot now
  // names (a freed slot names none). Queue files are not touched.
  // REQUIRES: the region mutex is held.
  void CleanupMaps(int32_t index);
  // Removes an ended subscription's queue `queueName` with its files.
  // REQUIRES: the mutex is not held (file work).
  void RemoveSubscriptionQueue(const char* queueName);
  // Set-up found the region of a server that is gone, its subscribers still
  // attached: carries it on when it is the region `wanted` would lay out,
  // after the take-over check. 0; -2060 when it is another region (or one
  // never laid out), with a trace line saying why; the check's code when
  // the region fails it. REQUIRES: the segment is mapped, the region mutex
  // open.
  int32_t CarryOnRegion(const krel::RegionSettings& wanted);
  // Takes the region's record table, and drops the server's tables.
  void PrepareSlotTables();
  // Sizes the server's per-slot tables for the region's MaxSubscribers, at
  // the first call that needs them. Safe from several threads at once.
  void PrepareServerTables();
  void ReleaseSlotTables();

  // The manager has the region: set by Attach and by set-up once the region
  // is laid out, cleared by Terminate. Read without a lock by the frame of
  // every exported call, hence atomic.
  std::atomic<bool> m_Attached;
  // The manager's segment object: creates (server) or opens the mapping.
  SharedMemory m_SharedMemory;
  // The region's header, that is g_BaseAddress, while attached.
  KrelSubscriptionHeader* m_Header;
  // The region's record table while attached, else nullptr.
  KrelRecordStruct* m_RecordTable = nullptr;
  // Serialises attach and set-up when two threads make their first call
  // at the same time.
  std::mutex m_AttachMutex;

  // Set when a takeover of the mutex found the region damaged: no
  // operation of this process walks it again.
  std::atomic<bool> m_RegionUntrusted{false};

  // The cache folder this process set the region up with (or carried on
  // with); empty when it set none up. Its queues go there, never to the
  // header's copy: every user of the region may write that, and a server
  // that followed it would make folders and files wherever it may.
  // Written under m_AttachMutex before m_Attached is set.
  char m_ServerCacheFolder[kCachedLocationSize] = {};

  // The server's connection to each slot's wake-up event, indexed by slot
  // (the handle minus 1), keyed on the slot's owner when it was made.
  std::vector<krel::platform::ServerEventLink> m_EventHandleMap;
  // Guards the links above: a wake-up pass, a sweep and a key check may
  // run in different threads of the server, and a link is used outside
  // the region mutex.
  std::mutex m_EventLinkMutex;
  // The server's cache object of each caching slot, indexed by slot, with
  // the queue name it was made for. After a component failure the entry
  // keeps its name but no object until retry_after_ns.
  struct CacheEntry {
    std::unique_ptr<KrelSubscriptionCache> cache;
    char queue_name[32] = {};
    // monotonic time before which the queue is not opened again; 0 when
    // the entry is not waiting
    int64_t retry_after_ns = 0;
    // the failure that started the wait
    int32_t failure = 0;
    // a value dropped during this wait has been traced
    bool drop_traced = false;
  };
  std::vector<CacheEntry> m_CacheMap;
  // Cache objects the entries above no longer use, to be destroyed once
  // the region mutex is free: closing the last handle of removed files
  // makes the file system free their blocks, which must not hold up
  // everyone waiting for the mutex. Guarded by the region mutex.
  RetiredCaches m_RetiredCaches;
  // Destroys retired cache objects off the server's calling thread.
  krel::CacheCloser m_CacheCloser;
  // Moves the entry's cache object, if any, to m_RetiredCaches.
  // REQUIRES: the region mutex is held.
  void RetireCache(CacheEntry& entry);
  // Hands the retired objects to *out, to be destroyed by the caller after
  // it releases the mutex. REQUIRES: the region mutex is held.
  void TakeRetiredCaches(RetiredCaches* out) {
    if (!m_RetiredCaches.empty()) out->swap(m_RetiredCaches);
  }
  // Scratch of the wake-up pass, sized once at attach so that it does not
  // allocate per call.
  std::vector<PendingWakeUp> m_PendingWakeUps;
  // The three tables above are sized for the region (PrepareServerTables).
  std::atomic<bool> m_ServerTablesReady{false};
};

namespace krel {

// The process-wide manager, made at load and destroyed at unload.
extern KrelSubscriberMgr g_Manager;
inline KrelSubscriberMgr& TheManager() { return g_Manager; }

// The segment's name on every platform: "Global\KRELIUM_SUBSCRIPTION".
extern const char kSegmentName[];

// Stop-queuing size that X_SetupSubscriptionAPI passes: 2,097,152 units.
inline constexpr uint32_t kDefaultStopQueuingFileSize = 0x200000;

}  // namespace krel
