// A subscription's pairs on one record: add, remove, change, collect and
// rebuild them.
#include "subscriber/KrelRecord.h"

#include <algorithm>
#include <new>

#include "base/result_codes.h"
#include "diag/trace.h"
#include "region/field_chains.h"
#include "region/pair_transactions.h"
#include "subscriber/KrelField.h"
#include "subscriber/KrelSubscriber.h"
#include "subscriber/object_allocation.h"

using namespace krel;

// The header pointer is a copy of the subscriber's; after a remapping it is stale until
// FollowHeader replaces it.
KrelRecord::KrelRecord(int32_t recordId, KrelSubscriber& subscriber, SharedMemory& sharedMemory)
    : m_Header(subscriber.GetKrelSubscriptionHeader()),
      m_SharedMemory(sharedMemory),
      m_Subscriber(subscriber),
      m_RecordId(recordId) {}

KrelRecord::~KrelRecord() { Terminate(); }

// Built anew on each call, so a changed m_Header takes effect at once for the record. The fields
// hold views of their own and have to be told.
RegionView KrelRecord::Region() const {
  return RegionView(reinterpret_cast<uint8_t*>(m_Header), SharedMemory::MappedSize());
}

// A tag already present is refused without changing its mask; UpdateField does that. The field
// object is created first, then claims its slot, then enters the two indexes.
uint32_t KrelRecord::AddField(int32_t fieldTag, int16_t qualityRequired) {
  TraceInfo("Entering KrelRecord::AddField");
  ResultCode result = kOk;
  if (FindField(fieldTag) != nullptr) {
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
      if (result == kOk && !IndexField(field)) {
        // The field owns its new slot: destroying it gives the slot back.
        result = kE_OUTOFMEMORY;
        TraceError("KrelRecord::AddField -", result);
      }
      // After a failed claim the object normally holds no slot, and this only frees memory.
      if (result != kOk) delete field;
    }
  }
  TraceInfo("Leaving KrelRecord::AddField");
  return AsUnsigned(result);
}

// When the region refuses the removal, the field stays indexed and keeps its slot, so the record
// still matches what the region holds.
uint32_t KrelRecord::RemoveField(int32_t fieldTag) {
  TraceInfo("Entering KrelRecord::RemoveField");
  ResultCode result = kOk;
  KrelField* field = FindField(fieldTag);
  if (field == nullptr) {
    result = kFieldNotSubscribed;
    TraceError("KrelRecord::RemoveField -", result);
  } else {
    result = static_cast<ResultCode>(field->RemoveFromRecordArray(m_RecordId));
    if (result == kOk) {
      // Taken out of the indexes before the delete, because UnindexField reads the tag through the
      // pointer. The slot is already forgotten by then, so the destructor does not release it
      // again.
      UnindexField(fieldTag);
      delete field;
    }
  }
  TraceInfo("Leaving KrelRecord::RemoveField");
  return AsUnsigned(result);
}

// The tag, which both indexes are keyed by, does not change, so neither index needs an update.
uint32_t KrelRecord::UpdateField(int32_t fieldTag, int16_t qualityRequired) {
  TraceInfo("Entering KrelRecord::UpdateField");
  ResultCode result = kOk;
  KrelField* field = FindField(fieldTag);
  if (field == nullptr) {
    result = kFieldNotSubscribed;
    TraceError("KrelRecord::UpdateField - ", result);
  } else {
    result = static_cast<ResultCode>(field->Update(m_RecordId, qualityRequired));
  }
  TraceInfo("Leaving KrelRecord::UpdateField");
  return AsUnsigned(result);
}

bool KrelRecord::IsFieldListEmpty() { return m_FieldMap.IsEmpty(); }

// Appends the changed tags to `fields`, keeping what the caller already had there. Taking a mark
// uses it up, so a tag lost on the way would not be reported again.
uint32_t KrelRecord::GetUpdatedFields(std::vector<int32_t>& fields) {
  TraceInfo("Entering KrelRecord::GetUpdatedFields");
  const RegionView region = Region();
  ResultCode result = region.IsConsistent() ? kOk : kRegionDamaged;
  try {
    if (result == kOk) {
      // The record's own slots only, in tag order: the same taking of marks
      // as a whole subscription's collect (pair_transactions.h).
      std::vector<CollectEntry> plan;
      plan.reserve(m_ByTag.size());
      for (const KrelField* field : m_ByTag) {
        // A field without a slot has index -1 and no mark to take.
        if (field->GetFieldIndex() >= 0) {
          plan.push_back(CollectEntry{m_RecordId, field->GetFieldId(), field->GetFieldIndex()});
        }
      }
      std::vector<_IDANDFT> changed;
      // Room first: a mark once taken must reach `fields`.
      fields.reserve(fields.size() + plan.size());
      result = TakeChangedFields(region, plan, &changed);
      // With 2 tags already in `fields` and 3 plan entries, room for 5 was reserved, so these
      // appends do not allocate. They run after a failed result too, so pairs already put in
      // `changed` still reach the caller.
      for (const _IDANDFT& pair : changed) fields.push_back(pair.FieldTag);
    }
  } catch (...) {
    TraceError("KrelRecord::GetUpdatedFields - ", kE_UNEXPECTED);
    // Passed on to the caller after tracing; an allocation failure in the vectors above arrives
    // here and is not turned into a result code.
    throw;
  }
  if (result != kOk) TraceError("KrelRecord::GetUpdatedFields - ", result);
  TraceInfo("Leaving KrelRecord::GetUpdatedFields");
  return AsUnsigned(result);
}

// Rebuilds the field object for a slot that is already linked, taking tag and mask from the slot
// itself. A tag that is already indexed counts as success and nothing is created.
uint32_t KrelRecord::ReconstructField(BasedOffset slot) {
  TraceInfo("Entering KrelRecord::ReconstructField");
  ResultCode result = kOk;
  const RegionView region = Region();
  const KrelFieldStruct* existing = region.IsConsistent() ? region.FieldAt(slot) : nullptr;
  // Only a slot of this record and this subscription is adopted: the field
  // object owns its slot, and destroying it would release another's.
  if (existing == nullptr || existing->RecordId != m_RecordId ||
      existing->SubscriberIndex != m_Subscriber.GetSubscriberStructIndex()) {
    result = kRegionDamaged;
    TraceError("KrelRecord::ReconstructField -", result);
  } else if (FindField(existing->FieldId) == nullptr) {
    KrelField* field = NewSubscriberObject<KrelField>(
        region, existing->FieldId, m_Subscriber.GetSubscriberStructIndex(), m_SharedMemory,
        existing->QualityRequired, true);
    if (field == nullptr) {
      result = kE_OUTOFMEMORY;
      TraceError("KrelRecord::ReconstructField -", result);
    } else {
      result = static_cast<ResultCode>(field->ReconstructField(slot));
      if (result == kOk && !IndexField(field)) {
        result = kE_OUTOFMEMORY;
        TraceError("KrelRecord::ReconstructField -", result);
        // The slot stays the subscription's, in its chains; this object
        // only failed to be kept.
        field->SetOwnsSlot(false);
      }
      // Neither failure gives the slot back: a refused adoption leaves the object without one, and
      // a failed indexing has just cleared its owns-slot flag.
      if (result != kOk) delete field;
    }
  }
  TraceInfo("Leaving KrelRecord::ReconstructField");
  return AsUnsigned(result);
}

// Covers the fields present now; one added afterwards owns its slot again. An explicit RemoveField
// still frees the slot, because RemoveFromRecordArray does not look at the flag.
void KrelRecord::Abandon() {
  for (size_t i = 0; i < m_FieldMap.Count(); ++i) m_FieldMap.ValueAt(i)->SetOwnsSlot(false);
}

void KrelRecord::FollowHeader(KrelSubscriptionHeader* header) {
  // Must be set before the loop, since Region() builds the view handed to the fields from it.
  // Their slots are kept as offsets and indexes, which stay valid at the new base.
  m_Header = header;
  for (size_t i = 0; i < m_FieldMap.Count(); ++i) m_FieldMap.ValueAt(i)->UseRegion(Region());
}

// Deleting a field that still owns its slot unlinks and frees that slot, so the region mutex must
// be held. Both indexes hold the same pointers and are emptied together; a second call finds
// nothing to do.
void KrelRecord::Terminate() {
  for (size_t i = 0; i < m_FieldMap.Count(); ++i) delete m_FieldMap.ValueAt(i);
  m_FieldMap.RemoveAll();
  m_ByTag.clear();
}

// Position of the first field whose tag is not below `fieldTag`, which is also where a new one
// belongs. With tags 4, 9 and 15, tag 9 gives 1, tag 10 gives 2 and tag 20 gives 3, the size.
size_t KrelRecord::TagPosition(int32_t fieldTag) const {
  return static_cast<size_t>(
      std::lower_bound(m_ByTag.begin(), m_ByTag.end(), fieldTag,
                       [](const KrelField* field, int32_t tag) { return field->GetFieldId() < tag; }) -
      m_ByTag.begin());
}

KrelField* KrelRecord::FindField(int32_t fieldTag) const {
  const size_t at = TagPosition(fieldTag);
  // The position alone proves nothing: in that example tag 10 lands on 15, and 20 lies past the
  // end. Both tests are needed, the bound first.
  return at < m_ByTag.size() && m_ByTag[at]->GetFieldId() == fieldTag ? m_ByTag[at] : nullptr;
}

// Enters the field in both indexes or in neither. On failure the caller still owns the object. The
// tag must not be present yet, which callers establish with FindField.
bool KrelRecord::IndexField(KrelField* field) {
  const size_t at = TagPosition(field->GetFieldId());
  try {
    m_ByTag.insert(m_ByTag.begin() + static_cast<std::ptrdiff_t>(at), field);
  } catch (...) {
    return false;
  }
  if (m_FieldMap.Add(field->GetFieldId(), field)) return true;
  // Nothing has moved since the insert, so `at` still names the new entry.
  m_ByTag.erase(m_ByTag.begin() + static_cast<std::ptrdiff_t>(at));
  return false;
}

// The field object must still be alive here, because the search compares tags through the stored
// pointers.
void KrelRecord::UnindexField(int32_t fieldTag) {
  m_FieldMap.Remove(fieldTag);
  const size_t at = TagPosition(fieldTag);
  if (at < m_ByTag.size() && m_ByTag[at]->GetFieldId() == fieldTag) {
    m_ByTag.erase(m_ByTag.begin() + static_cast<std::ptrdiff_t>(at));
  }
}
