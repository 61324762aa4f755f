// A subscription's pair operations: add, remove and change one record/field
// pair, and the per-record subscriber count that goes with them.
//
// The server reads a record's SubscriberCounter without the mutex, so it is
// written here through atomic stores (under the mutex, so no update is lost).
#include <atomic>
#include <new>

#include "api/result_codes.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "subscriber/KrelRecord.h"
#include "subscriber/KrelSubscriber.h"

using namespace krel;

uint32_t KrelSubscriber::AddRecordField(int32_t recordId, int32_t fieldTag, int16_t mask) {
  TraceInfo("Entering KrelSubscriber::AddRecordField");
  ResultCode result = kOk;
  RegionLock lock;
  if (!lock.held()) {
    result = lock.result();
  } else if (TheManager().Region().Record(recordId) == nullptr) {
    // Record ids index the record table; one outside it is never used.
    result = kInvalidRecordId;
    TraceError("KrelSubscriber::AddRecordField - ", result);
  } else {
    KrelRecord* record = nullptr;
    bool is_new = false;
    if (!m_RecordMap.Lookup(recordId, &record)) {
      record = new (std::nothrow) KrelRecord(recordId, *this, m_SharedMemory);
      if (record == nullptr || !m_RecordMap.Add(recordId, record)) {
        delete record;
        record = nullptr;
        result = kE_OUTOFMEMORY;
        TraceError("KrelSubscriber::AddRecordField - ", result);
      }
      is_new = true;
    }
    if (record != nullptr) {
      result = static_cast<ResultCode>(record->AddField(fieldTag, mask));
      if (result == kOk && is_new) {
        result = static_cast<ResultCode>(IncrementSubscriberCounter(recordId));
      } else if (result != kOk && is_new) {
        // No record object without pairs stays behind.
        m_RecordMap.Remove(recordId);
        delete record;
      }
    }
  }
  TraceInfo("Leaving KrelSubscriber::AddRecordField");
  return static_cast<uint32_t>(result);
}

namespace {

// Runs `work(record)` under the region mutex on the subscription's record
// object for `recordId`; -2018, traced with `failure_text`, when the
// subscription holds no pair on that record.
template <typename Work>
ResultCode OnHeldRecord(QvSimpleMap<int32_t, KrelRecord*>& records, int32_t recordId,
                        const char* failure_text, Work&& work) {
  RegionLock lock;
  if (!lock.held()) return lock.result();
  KrelRecord* record = nullptr;
  if (!records.Lookup(recordId, &record)) {
    TraceError(failure_text, kRecordNotSubscribed);
    return kRecordNotSubscribed;
  }
  return work(record);
}

}  // namespace

uint32_t KrelSubscriber::RemoveRecordField(int32_t recordId, int32_t fieldTag) {
  TraceInfo("Entering KrelSubscriber::RemoveRecordField");
  const ResultCode result = OnHeldRecord(
      m_RecordMap, recordId, "KrelSubscriber::RemoveRecordField - ", [&](KrelRecord* record) {
        ResultCode removed = static_cast<ResultCode>(record->RemoveField(fieldTag));
        if (removed == kOk && record->IsFieldListEmpty()) {
          removed = static_cast<ResultCode>(DecrementSubscriberCounter(recordId));
          m_RecordMap.Remove(recordId);
          delete record;
        }
        return removed;
      });
  TraceInfo("Leaving KrelSubscriber::RemoveRecordField");
  return static_cast<uint32_t>(result);
}

uint32_t KrelSubscriber::UpdateRecordField(int32_t recordId, int32_t fieldTag, int16_t mask) {
  TraceInfo("Entering KrelSubscriber::UpdateRecordField");
  const ResultCode result = OnHeldRecord(
      m_RecordMap, recordId, "KrelSubscriber::UpdateRecordField - ", [&](KrelRecord* record) {
        return static_cast<ResultCode>(record->UpdateField(fieldTag, mask));
      });
  TraceInfo("Leaving KrelSubscriber::UpdateRecordField");
  return static_cast<uint32_t>(result);
}

uint32_t KrelSubscriber::IncrementSubscriberCounter(int32_t recordId) {
  if (KrelRecordStruct* entry = TheManager().Region().Record(recordId)) {
    std::atomic_ref<int16_t> counter(entry->SubscriberCounter);
    counter.store(static_cast<int16_t>(counter.load(std::memory_order_relaxed) + 1),
                  std::memory_order_relaxed);
  }
  return kOk;
}

uint32_t KrelSubscriber::DecrementSubscriberCounter(int32_t recordId) {
  const ResultCode valid = static_cast<ResultCode>(IsSubscriberValid());
  if (valid != kOk) {
    TraceError("KrelSubscriber::DecrementSubscriberCounter - ", valid);
  } else if (KrelRecordStruct* entry = TheManager().Region().Record(recordId)) {
    std::atomic_ref<int16_t> counter(entry->SubscriberCounter);
    const int16_t value = counter.load(std::memory_order_relaxed);
    if (value > 0) counter.store(static_cast<int16_t>(value - 1), std::memory_order_relaxed);
  }
  return kOk;
}
