// The manager's lifecycle: set-up, attach, tear-down, and the region
// layout it writes at set-up.
#include "manager/KrelSubscriberMgr.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "base/result_codes.h"
#include "cache/KrelSubscriptionCache.h"
#include "diag/trace.h"
#include "region/region_init.h"
#include "platform/shm/shared_objects.h"
#include "platform/event/event_table.h"
#include "platform/event/wakeup.h"
#include "platform/shm/named_mutex.h"
#include "region/slot_allocator.h"

namespace krel {

const char kSegmentName[] = "Global\\KRELIUM_SUBSCRIPTION";

KrelSubscriberMgr g_Manager;

namespace {

// How long an attach waits for a server that is still laying the region out.
constexpr auto kLayoutWait = std::chrono::seconds(2);

}  // namespace
}  // namespace krel

using namespace krel;

KrelSubscriberMgr::KrelSubscriberMgr() : m_Attached(false), m_Header(nullptr) {}

KrelSubscriberMgr::~KrelSubscriberMgr() {
  Terminate();
  // The library is leaving the process (its exit, or an unload). Its
  // subscriptions stay in the region for a reconnect, and their objects,
  // never destroyed, keep the events object and the mutex object open:
  // without this their names would outlast the last process that used
  // them. (The segment goes with the view above.)
  platform::EventTable::RemoveUnusedNamesAtExit();
  platform::NamedMutex::RemoveUnusedNamesAtExit();
}

uint32_t KrelSubscriberMgr::Initialize(uint32_t maxSubscribers, uint32_t maxRecordFieldPairs,
                                       uint32_t timeout, uint32_t cachedFileSize,
                                       const char* cachedLocation, uint32_t stopQueuingFileSize) {
  TraceInfo("Entering KrelSubscriberMgr::Initialize");
  std::lock_guard<std::mutex> lock(m_AttachMutex);
  ResultCode result = kOk;

  char location[kCachedLocationSize] = {};
  if (m_SharedMemory.IsCreated()) {
    result = kRegionAlreadyInitialized;
    TraceError("KrelSubscriberMgr::Initialize - ", result);
  } else if (!RegionSizeFits(maxSubscribers, maxRecordFieldPairs, SharedMemory::m_pageSize)) {
    // The header stores the size in 32 bits; a wrapped size would lay the
    // slots out past the end of the segment.
    result = kCreateFileMappingFailed;
    TraceError("KrelSubscriberMgr::Initialize - ", result);
  } else if (cachedLocation != nullptr &&
             strnlen(cachedLocation, kCachedLocationSize) >= kCachedLocationSize) {
    // A cut path would name another folder; refuse it instead. Read with a
    // bound: the caller's text need not end within the bytes we can store.
    result = kE_INVALIDARG;
    TraceError("KrelSubscriberMgr::Initialize - cache location too long - ", result);
  } else if (cachedFileSize > kMaxCachedFileSize) {
    // Each queue's ring is CachedFileSize x 1024 bytes, handed to the queue
    // as a 32-bit signed size: a larger size would wrap (to 0 at 4,194,304)
    // and every queue would fail later, silently.
    result = kE_INVALIDARG;
    TraceError("KrelSubscriberMgr::Initialize - cache file size too large - ", result);
  } else {
    if (cachedLocation != nullptr) std::strcpy(location, cachedLocation);
    // The folder the header will hold, worked out once: the default when
    // none was given.
    if (location[0] == '\0' && !GetDefaultCacheFilePath(location)) {
      result = kE_INVALIDARG;
      TraceError("KrelSubscriberMgr::Initialize - ", result);
    }
  }

  if (result == kOk) {
    // No saved image is ever restored (saved_subscriptions.cpp): the limits
    // stay the arguments'.
    KrelSubscriptionHeader saved{};
    (void)GetSavedSubscriptionsInfo(&saved, nullptr);
    const uint32_t size = ComputeSharedMemorySize(maxSubscribers, maxRecordFieldPairs);
    result = static_cast<ResultCode>(m_SharedMemory.Initialize(size, kSegmentName));
    if (result == kOk && m_SharedMemory.AdoptedExisting()) {
      // A server that is gone left its subscribers attached: go on where it
      // stopped, with its subscriptions, their wake-ups and queues, and its
      // key.
      result = CarryOnRegion(RegionSettings{maxSubscribers, maxRecordFieldPairs, timeout, size,
                                            cachedFileSize, location, stopQueuingFileSize});
    } else if (result == kOk) {
      // Until a key is stored the key reads Seconds 0, Microseconds 1. Set
      // before the layout is published, so every attacher sees it.
      reinterpret_cast<KrelSubscriptionHeader*>(g_BaseAddress)->Key.Microseconds |= 1;
      result = static_cast<ResultCode>(
          InitializeKrelSubscriberHeader(maxSubscribers, maxRecordFieldPairs, timeout, size,
                                         cachedFileSize, location, stopQueuingFileSize));
    }
    if (result == kOk) {
      std::memcpy(m_ServerCacheFolder, location, sizeof location);
      PrepareSlotTables();
      m_Attached.store(true, std::memory_order_release);
    } else if (g_BaseAddress != nullptr && m_SharedMemory.IsCreated()) {
      // A half-made set-up leaves nothing behind (and a region taken over
      // and refused is left to its subscribers as it was).
      m_RegionUntrusted.store(false, std::memory_order_release);
      m_SharedMemory.Uninitialize();
      m_Header = nullptr;
    }
  }
  TraceInfo("Leaving KrelSubscriberMgr::Initialize");
  return static_cast<uint32_t>(result);
}

uint32_t KrelSubscriberMgr::Attach() {
  TraceInfo("Entering KrelSubscriberMgr::Attach");
  ResultCode result = kOk;
  std::lock_guard<std::mutex> lock(m_AttachMutex);
  if (!IsAttached()) {
    result = static_cast<ResultCode>(m_SharedMemory.Initialize(kSegmentName));
    if (result == kOk) {
      RegionView region(g_BaseAddress, SharedMemory::MappedSize());
      const auto deadline = std::chrono::steady_clock::now() + kLayoutWait;
      while (LoadRegionVersion(region.base()) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (LoadRegionVersion(region.base()) == 0 ||
          !region.IsConsistent()) {
        // Never walk a region whose header does not describe the mapping.
        m_SharedMemory.Uninitialize();
        result = kMapViewFailed;
        TraceError("KrelSubscriberMgr::Attach - ", result);
      } else {
        m_Header = region.header();
        m_SharedMemory.SetSize(m_Header->TotalReservedMem);
        PrepareSlotTables();
        m_Attached.store(true, std::memory_order_release);
      }
    }
  }
  TraceInfo("Leaving KrelSubscriberMgr::Attach");
  return static_cast<uint32_t>(result);
}

void KrelSubscriberMgr::Terminate() {
  std::lock_guard<std::mutex> lock(m_AttachMutex);
  m_Attached.store(false, std::memory_order_release);
  ReleaseSlotTables();
  m_RegionUntrusted.store(false, std::memory_order_release);
  m_SharedMemory.Uninitialize();
  m_Header = nullptr;
  m_ServerCacheFolder[0] = '\0';
}

uint32_t KrelSubscriberMgr::ComputeSharedMemorySize(uint32_t maxSubscribers,
                                                    uint32_t maxRecordFieldPairs) {
  return ComputeRegionSize32(maxSubscribers, maxRecordFieldPairs);
}

uint32_t KrelSubscriberMgr::InitializeKrelSubscriberHeader(
    uint32_t maxSubscribers, uint32_t maxRecordFieldPairs, uint32_t timeout,
    uint32_t totalReservedMem, uint32_t cachedFileSize, const char* cachedLocation,
    uint32_t stopQueuingFileSize) {
  m_Header = reinterpret_cast<KrelSubscriptionHeader*>(g_BaseAddress);
  LayOutRegion(g_BaseAddress, RegionSettings{maxSubscribers, maxRecordFieldPairs, timeout,
                                             totalReservedMem, cachedFileSize, cachedLocation,
                                             stopQueuingFileSize});
  return kOk;
}

bool KrelSubscriberMgr::GetDefaultCacheFilePath(char* dst) { return DefaultCacheFolder(dst); }

void KrelSubscriberMgr::GetNextSubscriberStructIndex(int32_t& index) {
  index = FindFreeSubscriberSlot(Region());
}

void KrelSubscriberMgr::SetSubscribersBitMap(int32_t index, bool release) {
  MarkSubscriberSlot(Region(), index, release);
}

void KrelSubscriberMgr::SetFieldsBitMap(int32_t index, bool release) {
  MarkFieldSlot(Region(), index, release);
}

RegionView KrelSubscriberMgr::Region() const {
  return RegionView(g_BaseAddress, SharedMemory::MappedSize());
}

void KrelSubscriberMgr::PrepareSlotTables() {
  m_RecordTable = Region().Record(0);
  // The server's tables are made by the first server call (PrepareServerTables):
  // a subscriber process never needs them.
  m_EventHandleMap.clear();
  m_HintLinks.clear();
  m_HintRefused.clear();
  m_CacheMap.clear();
  m_PendingWakeUps.clear();
  m_ServerTablesReady.store(false, std::memory_order_release);
}

void KrelSubscriberMgr::PrepareServerTables() {
  if (m_ServerTablesReady.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(m_AttachMutex);
  if (m_ServerTablesReady.load(std::memory_order_relaxed) || m_Header == nullptr) return;
  const size_t slots = m_Header->MaxSubscribers;
  m_EventHandleMap.resize(slots);
  m_HintLinks.resize(slots);
  m_HintRefused.assign(slots, RefusedOwner{});
  m_CacheMap.resize(slots);
  m_PendingWakeUps.assign(slots, PendingWakeUp{});
  m_ServerTablesReady.store(true, std::memory_order_release);
}

void KrelSubscriberMgr::ReleaseSlotTables() {
  m_RecordTable = nullptr;
  m_ServerTablesReady.store(false, std::memory_order_release);
  m_EventHandleMap.clear();
  m_HintLinks.clear();
  m_HintRefused.clear();
  m_CacheMap.clear();
  m_RetiredCaches.clear();
  // Every file the server had open is let go by the time it detaches.
  m_CacheCloser.Drain();
  m_PendingWakeUps.clear();
}
