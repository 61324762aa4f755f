// Collecting: waiting for the wake-up, gathering the changed pairs into
// caller-owned arrays, listing the subscribed pairs, and giving back the
// buffers handed to the caller.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "base/result_codes.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/clock.h"
#include "platform/event/wakeup.h"
#include "platform/win_errors.h"
#include "region/field_chains.h"
#include "region/pair_transactions.h"
#include "region/subscriber_slot.h"
#include "subscriber/KrelRecord.h"
#include "subscriber/KrelSubscriber.h"

using namespace krel;

namespace {

// Every element of a collect's codes array.
constexpr int16_t kChangedFieldCode = 3;

}  // namespace

uint32_t KrelSubscriber::GetWakeupEventHandle() {
  TraceInfo("Entering KrelSubscriber::GetWakeupEventHandle");
  // The slot's own word, read without the mutex (subscriber_slot.h).
  const KrelSubscriberStruct* slot = Slot();
  const uint32_t handle = slot != nullptr ? LoadSlotEventHandle(slot) : 0;
  TraceInfo("Leaving KrelSubscriber::GetWakeupEventHandle");
  return handle;
}

uint32_t KrelSubscriber::WaitForWakeup(uint32_t milliseconds) {
  if (m_WakeupEvent == nullptr) return static_cast<uint32_t>(kInvalidWakeupEventHandle);
  const int32_t outcome = m_WakeupEvent->Wait(milliseconds);
  if (outcome == 0) return kOk;
  if (outcome == platform::kWaitTimeout) return static_cast<uint32_t>(kNoUpdateWithinTimeout);
  return static_cast<uint32_t>(outcome);
}

uint32_t KrelSubscriber::GetWakeupDescriptor(int* fd) {
  if (m_WakeupEvent == nullptr) return static_cast<uint32_t>(kInvalidWakeupEventHandle);
  return static_cast<uint32_t>(m_WakeupEvent->EnterDescriptorMode(fd));
}

uint32_t KrelSubscriber::GetUpdatedFields(_IDANDFT** pairs, int32_t* count, int16_t** codes) {
  TraceInfo("Entering KrelSubscriber::GetUpdatedFields");
  *count = 0;
  ResultCode result = kOk;
  try {
    if (m_CollectPlanStale) RebuildCollectPlan();
    m_Changed.clear();
    // Without the region mutex: the marks of our own slots are read and
    // cleared one byte each, so the time a collect takes is ours alone and
    // the server never waits for it. The guard is raised before the slot
    // is checked, so whoever takes our slots away waits for the collect
    // (event_cell.h).
    if (m_WakeupEvent != nullptr) m_WakeupEvent->BeginCollect();
    result = static_cast<ResultCode>(CheckSlotStillOurs());
    if (result == kOk) result = TakeMarks();
    if (m_WakeupEvent != nullptr) m_WakeupEvent->EndCollect();
    // A failed collect hands nothing out; marks it took stay taken.
    if (result != kOk) TraceError("KrelSubscriber::GetUpdatedFields - ", result);
    const size_t total = result == kOk ? m_Changed.size() : 0;
    if (total > 0) {
      auto* pair_array = static_cast<_IDANDFT*>(
          m_BufferMap.New(BufferKind::kArray, total * sizeof(_IDANDFT)));
      auto* code_array = static_cast<int16_t*>(
          m_BufferMap.New(BufferKind::kArray, total * sizeof(int16_t)));
      if (pair_array == nullptr || code_array == nullptr) {
        m_BufferMap.Release(pair_array);
        m_BufferMap.Release(code_array);
        throw std::bad_alloc();
      }
      std::memcpy(pair_array, m_Changed.data(), total * sizeof(_IDANDFT));
      for (size_t i = 0; i < total; ++i) code_array[i] = kChangedFieldCode;
      *count = static_cast<int32_t>(total);
      *pairs = pair_array;
      *codes = code_array;
    }
  } catch (...) {
    if (m_WakeupEvent != nullptr) m_WakeupEvent->EndCollect();
    result = kE_UNEXPECTED;
    TraceError("KrelSubscriber::GetUpdatedFields - ", result);
  }
  StampActivity();
  TraceInfo("Leaving KrelSubscriber::GetUpdatedFields");
  return static_cast<uint32_t>(result);
}

ResultCode KrelSubscriber::TakeMarks() {
  static_assert(kCollectHintWordCount == platform::kCollectHintWords);
  // A full look at least this often: a mark that no hint announced (the
  // server could not reach our event) waits no longer than this.
  constexpr int64_t kFullLookEveryNs = 1'000'000'000;
  const RegionView region = TheManager().Region();
  // The hints are taken first, in every case: those set from here on stand
  // for marks this collect may not see.
  uint32_t hints[kCollectHintWordCount];
  if (m_WakeupEvent != nullptr) {
    m_WakeupEvent->TakeCollectHints(hints);
  } else {
    std::fill(std::begin(hints), std::end(hints), 0u);
  }
  const int64_t now = platform::MonotonicNanoseconds();
  const bool full = m_LastFullLookNs == 0 || now - m_LastFullLookNs >= kFullLookEveryNs;
  // Owed again until this collect has ended well: hints taken and not
  // looked under would stand for marks no bit announces any more.
  const int64_t last_full = m_LastFullLookNs;
  m_LastFullLookNs = 0;
  const ResultCode result =
      full ? TakeChangedFields(region, m_CollectPlan, &m_Changed)
           : TakeHintedFields(region, m_CollectPlan, m_CollectHints, hints, &m_Changed,
                              &m_CollectHits);
  // A clock at 0 (never so on Linux's monotonic clock) would owe a full
  // look for ever; 1 ns later does no harm.
  if (result == kOk) m_LastFullLookNs = full ? std::max<int64_t>(now, 1) : last_full;
  return result;
}

uint32_t KrelSubscriber::GetSubscribedRecordAndFields(_IDANDFT* pairs, int16_t* masks,
                                                      int32_t capacity, int32_t& total) {
  TraceInfo("Entering KrelSubscriber::GetSubscribedRecordAndFields");
  RegionLock lock;
  if (!lock.held()) return static_cast<uint32_t>(lock.result());
  const RegionView region = TheManager().Region();
  // The slot may have been swept and claimed by another subscription since
  // the handle check: its pairs are not ours to list.
  ResultCode result = static_cast<ResultCode>(CheckSlotStillOurs());
  const KrelSubscriberStruct* slot = result == kOk ? Slot() : nullptr;
  if (result == kOk) total = slot != nullptr ? slot->TotalRecordField : 0;
  if (slot != nullptr && pairs != nullptr && masks != nullptr) {
    // The walk goes on to the chain's end past the capacity, writing
    // nothing more, so that damage anywhere on it is found.
    int32_t written = 0;
    result = VisitSubscriberChain(region, slot->FirstFieldEntry, [&](const KrelFieldStruct* field) {
      if (written < capacity) {
        pairs[written] = _IDANDFT{field->RecordId, field->FieldId};
        masks[written] = field->QualityRequired;
        ++written;
      }
      return true;
    });
  }
  // A damaged chain leaves the arrays written up to the damage or the
  // capacity: the caller must not take them for the list.
  if (result != kOk) TraceError("KrelSubscriber::GetSubscribedRecordAndFields - ", result);
  TraceInfo("Leaving KrelSubscriber::GetSubscribedRecordAndFields");
  return static_cast<uint32_t>(result);
}

uint32_t KrelSubscriber::FreeDataBuffer(void* buffer) {
  TraceInfo("Entering KrelSubscriber::FreeDataBuffer");
  ResultCode result = kOk;
  if (!m_BufferMap.Release(buffer)) {
    result = kInvalidCacheBuffer;
    TraceError("KrelSubscriber::FreeDataBuffer - ", result);
  }
  TraceInfo("Leaving KrelSubscriber::FreeDataBuffer");
  return static_cast<uint32_t>(result);
}
