// Regaining a subscription by name: the take-over of its slot and the
// rebuilding of its records and fields from the region.
//
// The take-over of the slot runs in the same hold of the region mutex as
// the caller's name and owner checks (X_Reconnect): between the check that
// the owner has ended and the rewriting of the slot no other process can
// take the same subscription. Once the slot names this process, nobody else
// can take it (its owner runs) and nobody but the server's clean-up
// changes its chain, so the objects are then built a slice of the chain
// per hold, each slice after checking that the slot is still ours: the
// server waits for one slice at most, however many pairs there are.
//
// A reconnect that fails after the slot was rewritten puts the slot's owner
// words back as they were, so the region is left as before the attempt and
// a later reconnect can succeed; nothing else in the region is ever
// written.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "base/result_codes.h"
#include "cache/KrelSubscriptionCache.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/event/wakeup.h"
#include "platform/process.h"
#include "region/field_chains.h"
#include "region/subscriber_slot.h"
#include "subscriber/KrelRecord.h"
#include "subscriber/KrelSubscriber.h"
#include "subscriber/object_allocation.h"

using namespace krel;

// What a take-over replaces in the slot, kept to be put back.
struct ReconnectedSlotWords {
  char ExecutableName[sizeof(KrelSubscriberStruct::ExecutableName)];
  int32_t ProcessId;
  uint32_t WakeupEventHandle;
  double LastReadTime;
  uint8_t NeedToWakeUp;
};

namespace {

// Chain slots adopted per hold of the region mutex: about 20 us of the
// server's time at most (a field object is made per slot).
constexpr uint32_t kReconstructSlice = 256;

// Whether field slot `index` is claimed in the field bitmap (a clear bit).
bool IsFieldSlotClaimed(const RegionView& region, int32_t index) {
  const uint32_t word = region.FieldBitmap()[static_cast<uint32_t>(index) / 32];
  return (word >> (static_cast<uint32_t>(index) % 32) & 1u) == 0;
}

ReconnectedSlotWords SaveOwnerWords(const KrelSubscriberStruct* slot) {
  ReconnectedSlotWords words{};
  std::memcpy(words.ExecutableName, slot->ExecutableName, sizeof words.ExecutableName);
  words.ProcessId = LoadSlotProcessId(slot);
  words.WakeupEventHandle = LoadSlotEventHandle(slot);
  words.LastReadTime = LoadLastReadTime(slot);
  words.NeedToWakeUp = slot->NeedToWakeUp;
  return words;
}

}  // namespace

uint32_t KrelSubscriber::Reconnect(int32_t& handle, int32_t index) {
  return Reconnect(handle, index, nullptr);
}

uint32_t KrelSubscriber::Reconnect(int32_t& handle, int32_t index, RegionLock* checkHold) {
  TraceInfo("Entering KrelSubscriber::Reconnect");
  handle = -1;
  ResultCode result = kOk;
  if (m_Handle != -1) {
    result = kAlreadyReconnected;
    TraceError("KrelSubscriber::Reconnect - ", result);
  } else {
    result = static_cast<ResultCode>(m_SharedMemory.Initialize(kSegmentName));
  }
  ReconnectedSlotWords previous{};
  bool rewritten = false;
  if (result == kOk) {
    m_Header = reinterpret_cast<KrelSubscriptionHeader*>(g_BaseAddress);
    m_SharedMemory.SetSize(m_Header->TotalReservedMem);
    RegionLock lock;
    result = lock.held() ? static_cast<ResultCode>(TakeOverSlot(index, &previous, &rewritten))
                         : lock.result();
    if (result != kOk) AbandonReconnect(rewritten ? &previous : nullptr);
  }
  // The slot is ours now (or untouched): the checks' hold may end.
  if (checkHold != nullptr) checkHold->Release();
  if (result == kOk) {
    result = static_cast<ResultCode>(ReconstructRecordFields());
    if (result != kOk) AbandonReconnect(&previous);
  }
  if (result == kOk) {
    handle = m_Handle;
    AddToSubscriberMap(m_Handle);
  }
  TraceInfo("Leaving KrelSubscriber::Reconnect");
  return AsUnsigned(result);
}

uint32_t KrelSubscriber::TakeOverSlot(int32_t index, ReconnectedSlotWords* previous,
                                      bool* rewritten) {
  KrelSubscriberStruct* slot = TheManager().Region().SubscriberSlot(index);
  // An index no slot has names no subscription; nor does a slot that is
  // free or being taken away by the server (CanReconnect finds neither).
  if (slot == nullptr) return AsUnsigned(kInvalidHandle);
  if (LoadSlotState(slot) != kSlotActive) return AsUnsigned(kSubscriptionNameNotFound);
  m_SubscriberStruct = m_Header->SubscriberListPointer +
                       static_cast<uint32_t>(index) * sizeof(KrelSubscriberStruct);

  auto* event = new (std::nothrow) platform::WakeupEvent();
  if (event == nullptr || event->Create() != 0) {
    delete event;
    TraceError("KrelSubscriber::Reconnect - ", kWakeupEventCreateFailed);
    return AsUnsigned(kWakeupEventCreateFailed);
  }
  m_WakeupEvent = event;
  // Marks set before this event was claimed have no hints in it.
  m_LastFullLookNs = 0;
  std::string executable;
  if (platform::ProcessExecutableName(m_ProcessId, &executable) != 0 || executable.empty()) {
    return AsUnsigned(kActiveProcessNameFailed);
  }

  *previous = SaveOwnerWords(slot);
  *rewritten = true;
  m_SubscriberIndex = index;
  m_IsCacheOn = slot->IsCacheOn != 0;
  std::memset(slot->ExecutableName, 0, sizeof slot->ExecutableName);
  std::memcpy(slot->ExecutableName, executable.data(),
              std::min(executable.size(), sizeof slot->ExecutableName - 1));
  // The owner's words are read without the mutex (subscriber_slot.h); the
  // state stays what it is, active.
  StoreSlotOwner(slot, static_cast<int32_t>(m_ProcessId), m_WakeupEvent->handle(), kSlotActive);
  m_Handle = index + 1;
  slot->NeedToWakeUp = 0;
  StoreLastReadTime(slot, GetCurrentDateTime());
  if (!m_IsCacheOn) return AsUnsigned(kOk);
  char name[sizeof slot->SubscriberName] = {};
  std::memcpy(name, slot->SubscriberName, sizeof name - 1);
  return SetupCache(name);
}

void KrelSubscriber::AbandonReconnect(const ReconnectedSlotWords* previous) {
  RegionLock lock;
  // Put back only while the slot is still ours: once the server has taken
  // it away, what it holds is the server's.
  if (previous != nullptr && lock.held() && m_SubscriberStruct != 0 &&
      IsSubscriberValid() == kOk) {
    KrelSubscriberStruct* slot = Slot();
    std::memcpy(slot->ExecutableName, previous->ExecutableName, sizeof slot->ExecutableName);
    StoreSlotOwner(slot, previous->ProcessId, previous->WakeupEventHandle, kSlotActive);
    StoreLastReadTime(slot, previous->LastReadTime);
    slot->NeedToWakeUp = previous->NeedToWakeUp;
  }
  // The slots stay the subscription's, linked as they are.
  DestroyRecords(/*abandon=*/true);
  ReleaseProcessObjects();
  m_IsCacheOn = false;
  m_Handle = -1;
  m_SubscriberIndex = -1;
  m_SubscriberStruct = 0;
}

uint32_t KrelSubscriber::ReconstructRecordFields() {
  TraceInfo("Entering KrelSubscriber::ReconstructRecordFields");
  const char* failure = "KrelSubscriber::ReconstructRecordFields - ";
  ResultCode result = kOk;
  // Where the walk goes on; read from the slot by the first slice.
  BasedOffset next = 0;
  bool first_slice = true;
  bool done = false;
  // A chain longer than the region has slots is a cycle.
  uint32_t visited = 0;
  while (result == kOk && !done) {
    RegionLock lock;
    if (!lock.held()) {
      result = lock.result();
      break;
    }
    // The server may have taken the subscription away since the last
    // slice; while it has not, nobody but this object changes its chain.
    result = static_cast<ResultCode>(IsSubscriberValid());
    if (result != kOk) {
      TraceError(failure, result);
      break;
    }
    const RegionView region = TheManager().Region();
    if (first_slice) next = Slot()->FirstFieldEntry;
    first_slice = false;
    for (uint32_t n = 0; n < kReconstructSlice; ++n) {
      KrelFieldStruct* field = nullptr;
      if (!FollowOffset(region, next, &field) || visited > region.FieldSlotCount()) {
        result = kRegionDamaged;
        TraceError(failure, result);
        break;
      }
      if (field == nullptr) {
        done = true;
        break;
      }
      ++visited;
      // A slot on this chain that is free, names another subscriber or no
      // record is damage: adopting it would release what is not ours.
      if (!IsFieldSlotClaimed(region, region.FieldIndexOf(next)) ||
          field->SubscriberIndex != m_SubscriberIndex ||
          region.Record(field->RecordId) == nullptr) {
        result = kRegionDamaged;
        TraceError(failure, result);
        break;
      }
      KrelRecord* record = FindRecord(field->RecordId);
      if (record == nullptr) {
        record = NewSubscriberObject<KrelRecord>(field->RecordId, *this, m_SharedMemory);
        if (record == nullptr || !AddRecord(record)) {
          delete record;
          result = kE_OUTOFMEMORY;
          TraceError(failure, result);
          break;
        }
      }
      result = static_cast<ResultCode>(record->ReconstructField(next));
      if (result != kOk) break;
      next = field->SubNextPointer;
    }
  }
  // No counter changes: the record entries count this subscription already.
  // The first collect plans from the objects made here.
  m_CollectPlanStale = true;
  TraceInfo("Leaving KrelSubscriber::ReconstructRecordFields");
  return AsUnsigned(result);
}
