// A subscription's pairs on one record: add, remove, change, collect and
// rebuild them.
#include "subscriber/KrelRecord.h"

#include <new>

#include "api/result_codes.h"
#include "diag/trace.h"
#include "region/field_chains.h"
#include "subscriber/KrelField.h"
#include "subscriber/KrelSubscriber.h"

using namespace krel;

namespace {

uint32_t Code(ResultCode code) { return static_cast<uint32_t>(code); }

}  // namespace

KrelRecord::KrelRecord(int32_t recordId, KrelSubscriber& subscriber, SharedMemory& sharedMemory)
    : m_Header(subscriber.GetKrelSubscriptionHeader()),
      m_SharedMemory(sharedMemory),
      m_Subscriber(subscriber),
      m_RecordId(recordId) {}

KrelRecord::~KrelRecord() { Terminate(); }

RegionView KrelRecord::Region() const {
  return RegionView(reinterpret_cast<uint8_t*>(m_Header), SharedMemory::MappedSize());
}

uint32_t KrelRecord::AddField(int32_t fieldTag, int16_t qualityRequired) {
  TraceInfo("Entering KrelRecord::AddField");
  ResultCode result = kOk;
  if (m_FieldMap.Lookup(fieldTag, nullptr)) {
    result = kPairAlreadySubscribed;
  } else {
    KrelField* field =
        new (std::nothrow) KrelField(Region(), fieldTag, m_Subscriber.GetSubscriberStructIndex(),
                                     m_SharedMemory, qualityRequired, true);
    if (field == nullptr) {
      result = kE_OUTOFMEMORY;
      TraceError("KrelRecord::AddField -", result);
    } else {
      result = static_cast<ResultCode>(field->AddToRecordArray(m_RecordId));
      if (result == kOk && !m_FieldMap.Add(fieldTag, field)) {
        // The field owns its new slot: destroying it gives the slot back.
        result = kE_OUTOFMEMORY;
        TraceError("KrelRecord::AddField -", result);
      }
      if (result != kOk) delete field;
    }
  }
  TraceInfo("Leaving KrelRecord::AddField");
  return Code(result);
}

uint32_t KrelRecord::RemoveField(int32_t fieldTag) {
  TraceInfo("Entering KrelRecord::RemoveField");
  ResultCode result = kOk;
  KrelField* field = nullptr;
  if (!m_FieldMap.Lookup(fieldTag, &field)) {
    result = kFieldNotSubscribed;
    TraceError("KrelRecord::RemoveField -", result);
  } else {
    result = static_cast<ResultCode>(field->RemoveFromRecordArray(m_RecordId));
    if (result == kOk) {
      m_FieldMap.Remove(fieldTag);
      delete field;
    }
  }
  TraceInfo("Leaving KrelRecord::RemoveField");
  return Code(result);
}

uint32_t KrelRecord::UpdateField(int32_t fieldTag, int16_t qualityRequired) {
  TraceInfo("Entering KrelRecord::UpdateField");
  ResultCode result = kOk;
  KrelField* field = nullptr;
  if (!m_FieldMap.Lookup(fieldTag, &field)) {
    result = kFieldNotSubscribed;
    TraceError("KrelRecord::UpdateField - ", result);
  } else {
    result = static_cast<ResultCode>(field->Update(m_RecordId, qualityRequired));
  }
  TraceInfo("Leaving KrelRecord::UpdateField");
  return Code(result);
}

bool KrelRecord::IsFieldListEmpty() { return m_FieldMap.IsEmpty(); }

uint32_t KrelRecord::GetUpdatedFields(std::vector<int32_t>& fields) {
  TraceInfo("Entering KrelRecord::GetUpdatedFields");
  const RegionView region = Region();
  const KrelRecordStruct* entry = region.IsConsistent() ? region.Record(m_RecordId) : nullptr;
  ResultCode result = entry == nullptr ? kRegionDamaged : kOk;
  const int32_t own = m_Subscriber.GetSubscriberStructIndex();
  try {
    ResultCode chain = kOk;
    if (entry != nullptr) {
      result = VisitRecordList(region, entry->FirstFieldEntry, [&](KrelFieldStruct* head) {
        if (!m_FieldMap.Lookup(head->FieldId, nullptr)) return true;
        chain = VisitSameFieldChain(region, head, [&](KrelFieldStruct* member) {
          if (member->Updated == 0 || member->SubscriberIndex != own) return true;
          // Appended before the mark is cleared: a failed append loses no
          // change.
          fields.push_back(member->FieldId);
          member->Updated = 0;
          return false;
        });
        return chain == kOk;
      });
    }
    if (result == kOk) result = chain;
  } catch (...) {
    TraceError("KrelRecord::GetUpdatedFields - ", kE_UNEXPECTED);
    throw;
  }
  if (result != kOk) TraceError("KrelRecord::GetUpdatedFields - ", result);
  TraceInfo("Leaving KrelRecord::GetUpdatedFields");
  return Code(result);
}

uint32_t KrelRecord::ReconstructField(BasedOffset slot) {
  TraceInfo("Entering KrelRecord::ReconstructField");
  ResultCode result = kOk;
  const RegionView region = Region();
  const KrelFieldStruct* existing = region.IsConsistent() ? region.FieldAt(slot) : nullptr;
  if (existing == nullptr) {
    result = kRegionDamaged;
    TraceError("KrelRecord::ReconstructField -", result);
  } else if (!m_FieldMap.Lookup(existing->FieldId, nullptr)) {
    KrelField* field = new (std::nothrow)
        KrelField(region, existing->FieldId, m_Subscriber.GetSubscriberStructIndex(),
                  m_SharedMemory, existing->QualityRequired, true);
    if (field == nullptr) {
      result = kE_OUTOFMEMORY;
      TraceError("KrelRecord::ReconstructField -", result);
    } else {
      result = static_cast<ResultCode>(field->ReconstructField(slot));
      if (result == kOk && !m_FieldMap.Add(existing->FieldId, field)) {
        result = kE_OUTOFMEMORY;
        TraceError("KrelRecord::ReconstructField -", result);
        // The slot stays the subscription's, in its chains; this object
        // only failed to be kept.
        field->SetOwnsSlot(false);
      }
      if (result != kOk) delete field;
    }
  }
  TraceInfo("Leaving KrelRecord::ReconstructField");
  return Code(result);
}

void KrelRecord::Abandon() {
  for (size_t i = 0; i < m_FieldMap.Count(); ++i) m_FieldMap.ValueAt(i)->SetOwnsSlot(false);
}

void KrelRecord::FollowHeader(KrelSubscriptionHeader* header) {
  m_Header = header;
  for (size_t i = 0; i < m_FieldMap.Count(); ++i) m_FieldMap.ValueAt(i)->UseRegion(Region());
}

void KrelRecord::Terminate() {
  for (size_t i = 0; i < m_FieldMap.Count(); ++i) delete m_FieldMap.ValueAt(i);
  m_FieldMap.RemoveAll();
}
