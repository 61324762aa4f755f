// A subscription's lifecycle: claim of the slot and event, validity, time-out,
// release, and the process's handle map.
#include "subscriber/KrelSubscriber.h"

#include <cstring>
#include <string>

#include "api/current_date.h"
#include "base/result_codes.h"
#include "cache/KrelSubscriptionCache.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/process.h"
#include "platform/event/wakeup.h"
#include "region/slot_allocator.h"
#include "region/subscriber_slot.h"
#include "subscriber/KrelField.h"
#include "subscriber/KrelRecord.h"

using namespace krel;

QvSimpleMap<int32_t, KrelSubscriber*> KrelSubscriber::m_SubscriberMap;
std::mutex KrelSubscriber::m_SubscriberCriticalSection;

namespace {

// Bytes of ExecutableName, terminator included.
constexpr size_t kExecutableNameSize = 128;
// Pairs released per hold of the region mutex when a subscription ends: a
// few microseconds of the server's time at most.
constexpr uint32_t kReleaseSlice = 256;

RegionView CurrentRegion() { return TheManager().Region(); }

}  // namespace

KrelSubscriber::KrelSubscriber()
    : m_IsCacheOn(false),
      m_Handle(-1),
      m_ProcessId(platform::CurrentProcessId()),
      m_WakeupEvent(nullptr),
      m_Cache(nullptr),
      m_SubscriberIndex(-1),
      m_SubscriberStruct(0),
      m_Header(nullptr) {}

KrelSubscriber::~KrelSubscriber() {
  TraceInfo("~KrelSubscriber - remove it from the map.");
  // The process-local objects go with the object even when the handle check
  // dropped it without Cleanup: nothing else would ever free them. The
  // region is not touched here.
  DestroyRecords(/*abandon=*/true);
  ReleaseProcessObjects();
}

KrelRecord* KrelSubscriber::FindRecord(int32_t recordId) const {
  const auto found = m_RecordIndex.find(recordId);
  return found != m_RecordIndex.end() ? found->second : nullptr;
}

bool KrelSubscriber::AddRecord(KrelRecord* record) {
  try {
    if (!m_RecordIndex.emplace(record->GetRecordId(), record).second) return false;
  } catch (...) {
    return false;
  }
  if (m_RecordMap.Add(record->GetRecordId(), record)) {
    m_CollectPlanStale = true;
    return true;
  }
  m_RecordIndex.erase(record->GetRecordId());
  return false;
}

void KrelSubscriber::ForgetRecord(int32_t recordId) {
  m_RecordMap.Remove(recordId);
  m_RecordIndex.erase(recordId);
  m_CollectPlanStale = true;
}

void KrelSubscriber::DestroyRecords(bool abandon) {
  for (size_t i = 0; i < m_RecordMap.Count(); ++i) {
    KrelRecord* record = m_RecordMap.ValueAt(i);
    if (abandon) record->Abandon();
    delete record;
  }
  m_RecordMap.RemoveAll();
  m_RecordIndex.clear();
  m_CollectPlan.clear();
  m_CollectHints.Clear();
  m_CollectPlanStale = true;
}

void KrelSubscriber::RebuildCollectPlan() {
  m_CollectPlan.clear();
  for (size_t i = 0; i < m_RecordMap.Count(); ++i) {
    const KrelRecord* record = m_RecordMap.ValueAt(i);
    for (const KrelField* field : record->FieldsByTag()) {
      if (field->GetFieldIndex() < 0) continue;
      m_CollectPlan.push_back(
          CollectEntry{record->GetRecordId(), field->GetFieldId(), field->GetFieldIndex()});
    }
  }
  m_CollectHints.Build(m_CollectPlan);
  m_CollectPlanStale = false;
  // A new plan starts with a full look, as the first one does.
  m_LastFullLookNs = 0;
}

void KrelSubscriber::ReleaseProcessObjects() {
  delete m_Cache;
  m_Cache = nullptr;
  RemoveFromSubscriberMap();
  m_BufferMap.ReleaseAll();
  delete m_WakeupEvent;
  m_WakeupEvent = nullptr;
}

KrelSubscriberStruct* KrelSubscriber::Slot() const {
  if (m_SubscriberStruct == 0) return nullptr;
  return CurrentRegion().SubscriberSlot(m_SubscriberIndex);
}

void KrelSubscriber::FollowProcessView() {
  auto* header = reinterpret_cast<KrelSubscriptionHeader*>(g_BaseAddress);
  if (header == m_Header || m_Header == nullptr) return;
  m_Header = header;
  for (size_t i = 0; i < m_RecordMap.Count(); ++i) m_RecordMap.ValueAt(i)->FollowHeader(header);
}

uint32_t KrelSubscriber::Initialize(int32_t& handle, const char* name, int32_t timeout,
                                    bool cacheOn) {
  TraceInfo("Entering KrelSubscriber::Initialize1");
  handle = -1;
  ResultCode result = kOk;
  if (m_Handle != -1) {
    result = kSubscriberAlreadyInitialized;
    TraceError("KrelSubscriber::Initialize1 - ", result);
  } else {
    result = static_cast<ResultCode>(Initialize(name, timeout, cacheOn));
    if (result == kOk) {
      handle = m_Handle;
      AddToSubscriberMap(m_Handle);
    } else {
      Cleanup();
    }
  }
  TraceInfo("Leaving KrelSubscriber::Initialize1");
  return static_cast<uint32_t>(result);
}

uint32_t KrelSubscriber::Initialize(const char* name, int32_t timeout, bool cacheOn) {
  TraceInfo("Entering KrelSubscriber::Initialize2");
  ResultCode result = kOk;
  if (m_Handle != -1) {
    result = kSubscriberAlreadyInitialized;
    TraceError("KrelSubscriber::Initialize2 - ", result);
  } else {
    result = static_cast<ResultCode>(m_SharedMemory.Initialize(kSegmentName));
    if (result == kOk) {
      m_Header = reinterpret_cast<KrelSubscriptionHeader*>(g_BaseAddress);
      m_IsCacheOn = cacheOn;
      result = static_cast<ResultCode>(GetKrelSubscriberStruct(name, timeout));
    }
    if (result == kOk) {
      m_SharedMemory.SetSize(m_Header->TotalReservedMem);
      if (m_IsCacheOn) result = static_cast<ResultCode>(SetupCache(name));
    }
    if (result == kOk) m_Handle = m_SubscriberIndex + 1;
  }
  TraceInfo("Leaving KrelSubscriber::Initialize2");
  return static_cast<uint32_t>(result);
}

uint32_t KrelSubscriber::GetKrelSubscriberStruct(const char* name, int32_t timeout) {
  RegionLock lock;
  if (!lock.held()) return static_cast<uint32_t>(lock.result());
  const RegionView region = CurrentRegion();
  ResultCode result = kOk;
  int32_t index = -1;
  if (SubscriberSlotsExhausted(*m_Header)) {
    result = kTooManySubscribers;
  } else {
    GetNextSubscriberStructIndex(index);
    if (index < 0) result = kTooManySubscribers;
  }
  if (result != kOk) {
    TraceError("KrelSubscriber::GetKrelSubscriberStruct - ", result);
    return static_cast<uint32_t>(result);
  }
  KrelSubscriberStruct* slot = region.SubscriberSlot(index);
  m_SubscriberStruct = m_Header->SubscriberListPointer +
                       static_cast<uint32_t>(index) * sizeof(KrelSubscriberStruct);

  auto* event = new (std::nothrow) platform::WakeupEvent();
  if (event == nullptr || event->Create() != 0) {
    delete event;
    result = kWakeupEventCreateFailed;
    TraceError("KrelSubscriber::GetKrelSubscriberStruct - ", result);
    return static_cast<uint32_t>(result);
  }
  m_WakeupEvent = event;
  // Marks set before this event was claimed have no hints in it.
  m_LastFullLookNs = 0;

  std::string executable;
  if (platform::ProcessExecutableName(m_ProcessId, &executable) != 0 || executable.empty()) {
    return static_cast<uint32_t>(kActiveProcessNameFailed);
  }
  std::memset(slot->ExecutableName, 0, kExecutableNameSize);
  std::memcpy(slot->ExecutableName, executable.data(),
              std::min(executable.size(), kExecutableNameSize - 1));

  m_SubscriberIndex = index;
  // The owner's words are read without the mutex (subscriber_slot.h).
  StoreSlotOwner(slot, static_cast<int32_t>(m_ProcessId), m_WakeupEvent->handle(), kSlotActive);
  slot->IsCacheOn = m_IsCacheOn ? 1 : 0;
  slot->NeedToWakeUp = 0;
  StoreLastReadTime(slot, GetCurrentDateTime());
  slot->Timeout = timeout >= 1 ? timeout : static_cast<int32_t>(m_Header->Timeout);
  // The caller checked the length: at most 31 characters.
  std::memset(slot->SubscriberName, 0, sizeof slot->SubscriberName);
  std::strncpy(slot->SubscriberName, name, kMaxSubscriberNameLength);
  SetSubscribersBitMap(index, false);
  return kOk;
}

void KrelSubscriber::GetNextSubscriberStructIndex(int32_t& index) {
  index = FindFreeSubscriberSlot(CurrentRegion());
}

void KrelSubscriber::SetSubscribersBitMap(int32_t index, bool release) {
  MarkSubscriberSlot(CurrentRegion(), index, release);
}

uint32_t KrelSubscriber::IsSubscriberValid() {
  const KrelSubscriberStruct* slot = Slot();
  if (slot == nullptr) return static_cast<uint32_t>(kInvalidProcessId);
  const int16_t state = LoadSlotState(slot);
  if (state == kSlotSweptByServer) return static_cast<uint32_t>(kTerminatedByTimeout);
  if (state == kSlotInvalidated) return static_cast<uint32_t>(kSubscriptionInvalidated);
  if (static_cast<uint32_t>(LoadSlotProcessId(slot)) != m_ProcessId) {
    return static_cast<uint32_t>(kInvalidProcessId);
  }
  if (m_WakeupEvent == nullptr || LoadSlotEventHandle(slot) != m_WakeupEvent->handle()) {
    return static_cast<uint32_t>(kInvalidWakeUpEventHandle);
  }
  return kOk;
}

uint32_t KrelSubscriber::CheckSlotStillOurs() {
  const uint32_t valid = IsSubscriberValid();
  if (valid != kOk) m_SlotLost = true;
  return valid;
}

uint32_t KrelSubscriber::SetTimeout(int32_t minutes) {
  TraceInfo("Entering KrelSubscriber::SetTimeout");
  RegionLock lock;
  if (!lock.held()) return static_cast<uint32_t>(lock.result());
  // The slot may have been swept and claimed by another subscription since
  // the handle check; its time-out is not ours to set.
  uint32_t result = CheckSlotStillOurs();
  if (result == kOk) {
    if (KrelSubscriberStruct* slot = Slot()) slot->Timeout = minutes;
  }
  TraceInfo("Leaving KrelSubscriber::SetTimeout");
  return result;
}

uint32_t KrelSubscriber::UpdateLastReadTime() {
  if (KrelSubscriberStruct* slot = Slot()) StoreLastReadTime(slot, GetCurrentDateTime());
  return kOk;
}

void KrelSubscriber::StampActivity() {
  KrelSubscriberStruct* slot = Slot();
  if (slot == nullptr) return;
  // The stamp has whole seconds: most calls find it current already and
  // need no lock at all, nor the precise clock.
  const double now = CurrentStampDate();
  if (LoadLastReadTime(slot) == now) return;
  RegionLock lock;
  if (lock.held() && IsSubscriberValid() == kOk) UpdateLastReadTime();
}

int32_t KrelSubscriber::GetTotalRecordFieldPairs() {
  RegionLock lock;
  const KrelSubscriberStruct* slot = lock.held() ? Slot() : nullptr;
  return slot != nullptr ? slot->TotalRecordField : 0;
}

void KrelSubscriber::Cleanup() {
  // A still valid subscription gives its pairs back a slice at a time, so
  // that the server's calls wait for one slice at most, and its queue's
  // files go while the mutex is free. The order keeps every value in its
  // place and every file with an owner: first the pairs go, while the
  // server still queues for the slot; then one hold that finds the slot
  // still ours tells the server to queue nothing more (IsCacheOn 0; every
  // value it decided earlier was queued under the mutex, so is in the files
  // now), and from that hold on the files are ours to remove; then the
  // files, and only then the slot and its name, so that a subscription of
  // the same name can begin only when nothing of this one is left. A sweep
  // that takes the slot before that hold finds it caching and removes the
  // files itself; turned off earlier, it would leave them to nobody.
  bool valid = false;
  SubscriberPairRelease release;
  {
    RegionLock lock;
    // Without the mutex (an untrusted region) nothing in the region is
    // touched: the objects are dropped as if the slot were no longer ours.
    valid = lock.held() && m_SubscriberStruct != 0 && IsSubscriberValid() == kOk;
    if (valid) {
      const ResultCode begun = release.Begin(CurrentRegion(), m_SubscriberIndex);
      if (begun != kOk) {
        TraceError("KrelSubscriber::Cleanup - ", begun);
        valid = false;
      }
    } else if (lock.held()) {
      // Nothing to release here; each record's counter is the server's now,
      // which the call says in its trace line.
      for (size_t i = 0; i < m_RecordMap.Count(); ++i) {
        DecrementSubscriberCounter(m_RecordMap.KeyAt(i));
      }
    }
  }
  while (valid && !release.done()) {
    RegionLock lock;
    // The server may have taken the slot over meanwhile (its clean-up
    // releases what is left).
    if (!lock.held() || IsSubscriberValid() != kOk) {
      valid = false;
      break;
    }
    const ResultCode released = release.Continue(CurrentRegion(), kReleaseSlice);
    if (released != kOk) {
      // A damaged chain keeps what it holds; so does the slot, whose chain
      // still leads to it.
      TraceError("KrelSubscriber::Cleanup - ", released);
      valid = false;
    }
  }
  // The slots of the field objects are released, or no longer ours.
  DestroyRecords(/*abandon=*/true);
  if (valid) {
    RegionLock lock;
    valid = lock.held() && IsSubscriberValid() == kOk;
    if (valid) Slot()->IsCacheOn = 0;
  }
  if (valid) {
    CleanupCache();
    RegionLock lock;
    if (lock.held() && IsSubscriberValid() == kOk) {
      SetSubscribersBitMap(m_SubscriberIndex, true);
      ClearSubscriberSlot(Slot(), kSlotFree);
    }
  }
  ReleaseProcessObjects();
}

KrelSubscriber* KrelSubscriber::GetSubscriber(int32_t handle) {
  if (handle <= 0) return nullptr;
  std::lock_guard<std::mutex> guard(m_SubscriberCriticalSection);
  KrelSubscriber* found = nullptr;
  m_SubscriberMap.Lookup(handle, &found);
  return found;
}

void KrelSubscriber::AddToSubscriberMap(int32_t handle) {
  std::lock_guard<std::mutex> guard(m_SubscriberCriticalSection);
  m_SubscriberMap.Add(handle, this);
}

void KrelSubscriber::RemoveFromSubscriberMap() {
  std::lock_guard<std::mutex> guard(m_SubscriberCriticalSection);
  // Removes this object's own entry: after a slot was claimed again the map
  // may hold two entries for one handle, and the other one must stay.
  m_SubscriberMap.RemoveFirstMatching(
      [this](int32_t key, KrelSubscriber* value) { return key == m_Handle && value == this; });
}
