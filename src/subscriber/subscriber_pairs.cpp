// A subscription's pair operations: add, remove and change one record/field
// pair, and the per-record subscriber count that goes with them.
//
// The server reads a record's SubscriberCounter without the mutex, so it is
// written through atomic stores (pair_transactions.h; under the mutex, so
// no update is lost).
#include <atomic>
#include <new>

#include "base/result_codes.h"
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
  } else if (const ResultCode valid = static_cast<ResultCode>(CheckSlotStillOurs()); valid != kOk) {
    // Checked again under the mutex: the server may have taken the slot
    // since the handle check.
    result = valid;
    TraceError("KrelSubscriber::AddRecordField - ", result);
  } else if (TheManager().Region().Record(recordId) == nullptr) {
    // Record ids index the record table; one outside it is never used.
    result = kInvalidRecordId;
    TraceError("KrelSubscriber::AddRecordField - ", result);
  } else {
    KrelRecord* record = FindRecord(recordId);
    bool is_new = false;
    if (record == nullptr) {
      record = new (std::nothrow) KrelRecord(recordId, *this, m_SharedMemory);
      if (record == nullptr || !AddRecord(record)) {
        delete record;
        record = nullptr;
        result = kE_OUTOFMEMORY;
        TraceError("KrelSubscriber::AddRecordField - ", result);
      }
      is_new = true;
    }
    if (record != nullptr) {
      result = static_cast<ResultCode>(record->AddField(fieldTag, mask));
      if (result == kOk) m_CollectPlanStale = true;
      if (result == kOk && is_new) {
        result = static_cast<ResultCode>(IncrementSubscriberCounter(recordId));
      } else if (result != kOk && is_new) {
        // No record object without pairs stays behind.
        ForgetRecord(recordId);
        delete record;
      }
    }
  }
  TraceInfo("Leaving KrelSubscriber::AddRecordField");
  return static_cast<uint32_t>(result);
}

template <typename Work>
ResultCode KrelSubscriber::OnHeldRecord(int32_t recordId, const char* failureText, Work&& work) {
  RegionLock lock;
  if (!lock.held()) return lock.result();
  // Checked again under the mutex: the server may have taken the slot
  // since the handle check.
  if (const ResultCode valid = static_cast<ResultCode>(CheckSlotStillOurs()); valid != kOk) {
    TraceError(failureText, valid);
    return valid;
  }
  KrelRecord* record = FindRecord(recordId);
  if (record == nullptr) {
    TraceError(failureText, kRecordNotSubscribed);
    return kRecordNotSubscribed;
  }
  return work(record);
}

uint32_t KrelSubscriber::RemoveRecordField(int32_t recordId, int32_t fieldTag) {
  TraceInfo("Entering KrelSubscriber::RemoveRecordField");
  const ResultCode result = OnHeldRecord(
      recordId, "KrelSubscriber::RemoveRecordField - ", [&](KrelRecord* record) {
        ResultCode removed = static_cast<ResultCode>(record->RemoveField(fieldTag));
        if (removed == kOk) m_CollectPlanStale = true;
        if (removed == kOk && record->IsFieldListEmpty()) {
          removed = static_cast<ResultCode>(DecrementSubscriberCounter(recordId));
          ForgetRecord(recordId);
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
      recordId, "KrelSubscriber::UpdateRecordField - ", [&](KrelRecord* record) {
        return static_cast<ResultCode>(record->UpdateField(fieldTag, mask));
      });
  TraceInfo("Leaving KrelSubscriber::UpdateRecordField");
  return static_cast<uint32_t>(result);
}

uint32_t KrelSubscriber::IncrementSubscriberCounter(int32_t recordId) {
  RaiseSubscriberCounter(TheManager().Region(), recordId);
  return kOk;
}

uint32_t KrelSubscriber::DecrementSubscriberCounter(int32_t recordId) {
  const ResultCode valid = static_cast<ResultCode>(IsSubscriberValid());
  if (valid != kOk) {
    TraceError("KrelSubscriber::DecrementSubscriberCounter - ", valid);
  } else {
    LowerSubscriberCounter(TheManager().Region(), recordId);
  }
  return kOk;
}
