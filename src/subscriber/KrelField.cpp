// A pair's field slot: claim, link, mask change, unlink and release.
#include "subscriber/KrelField.h"

#include "base/result_codes.h"
#include "diag/trace.h"
#include "region/field_chains.h"
#include "region/slot_allocator.h"

using namespace krel;

// The view is taken from g_BaseAddress at this moment and kept in the object; when the region is
// mapped elsewhere later, UseRegion has to hand over the new one.
KrelField::KrelField(SharedMemory& sharedMemory)
    : KrelField(RegionView(g_BaseAddress, SharedMemory::MappedSize()), sharedMemory) {}

KrelField::KrelField(int32_t fieldTag, int32_t subscriberIndex, SharedMemory& sharedMemory,
                     int16_t qualityRequired, bool ownsSlot)
    : KrelField(RegionView(g_BaseAddress, SharedMemory::MappedSize()), fieldTag, subscriberIndex,
                sharedMemory, qualityRequired, ownsSlot) {}

// "No slot" is offset 0 together with index -1, because index 0 is a real slot. With the owns-slot
// flag off, destroying the object leaves the region alone.
KrelField::KrelField(const RegionView& region, SharedMemory& sharedMemory)
    : m_Header(region.header()),
      m_SharedMemory(sharedMemory),
      m_SubscriberIndex(-1),
      m_FieldId(0),
      m_FieldStruct(0),
      m_QualityRequired(0),
      m_OwnsSlot(false),
      m_FieldIndex(-1),
      m_Region(region) {}

// Nothing is claimed here. An object built with ownsSlot true that never gets a slot is destroyed
// without touching the region, since Terminate also tests m_FieldStruct.
KrelField::KrelField(const RegionView& region, int32_t fieldTag, int32_t subscriberIndex,
                     SharedMemory& sharedMemory, int16_t qualityRequired, bool ownsSlot)
    : m_Header(region.header()),
      m_SharedMemory(sharedMemory),
      m_SubscriberIndex(subscriberIndex),
      m_FieldId(fieldTag),
      m_FieldStruct(0),
      m_QualityRequired(qualityRequired),
      m_OwnsSlot(ownsSlot),
      m_FieldIndex(-1),
      m_Region(region) {}

KrelField::~KrelField() { Terminate(); }

// The steps run in a fixed order: claim and fill a slot, link it into the record's list, link it
// into the subscriber's chain, then count the pair. A failed step undoes the ones before it, so
// the pair is normally either complete or absent.
uint32_t KrelField::AddToRecordArray(int32_t recordId) {
  TraceInfo("Entering KrelField::AddToRecordArray ");
  ResultCode result = kOk;
  if (m_FieldStruct != 0) {
    result = kFieldAlreadyDefined;
    TraceError("KrelField::AddToRecordArray - ", result);
  } else if (!Region().IsConsistent()) {
    result = kRegionDamaged;
    TraceError("KrelField::AddToRecordArray - ", result);
  } else {
    result = static_cast<ResultCode>(GetKrelFieldStruct(recordId));
    if (result == kOk) {
      result = static_cast<ResultCode>(AddFieldToRecord(recordId));
      if (result != kOk) {
        ReleaseUnlinkedSlot();
      } else {
        result = static_cast<ResultCode>(AddFieldToSubscriber());
        // The claim checked the chain head, so this does not fail; if it
        // did, the slot must not stay reachable from the record unowned.
        if (result != kOk && UnlinkFromRecordList(Region(), recordId, m_FieldIndex) == kOk) {
          // If the unlinking fails too, the slot stays marked in use and held by this object:
          // freeing a slot the record's list still reaches would let another pair overwrite it.
          ReleaseUnlinkedSlot();
        }
      }
      if (result == kOk) {
        // Counted only once both links hold, which is why ReleaseUnlinkedSlot has no pair count to
        // take back.
        IncrementSubscriberRecordFields();
      } else {
        TraceError("KrelField::AddToRecordArray - ", result);
      }
    } else if (result != kTooManyRecordFieldPairs) {
      // GetKrelFieldStruct has already traced kTooManyRecordFieldPairs, so that one result is left
      // out here to avoid a second trace line.
      TraceError("KrelField::AddToRecordArray - ", result);
    }
  }
  TraceInfo("Leaving KrelField::AddToRecordArray ");
  return AsUnsigned(result);
}

// Claims a slot for the pair and fills it, unlinked. On failure neither the object's members nor
// the bitmap have changed.
uint32_t KrelField::GetKrelFieldStruct(int32_t recordId) {
  const RegionView region = Region();
  const FieldPair pair{m_SubscriberIndex, recordId, m_FieldId, m_QualityRequired};
  // The claim is checked before the search, so a refused pair costs no bitmap scan and moves no
  // hint.
  ResultCode result = CheckFieldClaim(region, pair);
  int32_t index = -1;
  if (result == kOk) {
    GetNextFieldStructIndex(index);
    if (index < 0) result = kTooManyRecordFieldPairs;
  }
  if (result == kTooManyRecordFieldPairs) TraceError("KrelField::GetKrelFieldStruct - ", result);
  if (result != kOk) return AsUnsigned(result);

  m_FieldIndex = index;
  m_FieldStruct = region.FieldOffset(index);
  // Filled before it is marked: until its bit is cleared the slot still counts as free, so
  // stopping between the two steps leaks no slot. For index 37, marking then clears bit 5 of
  // bitmap word 1.
  FillFieldSlot(region, index, pair);
  SetFieldsBitMap(index, false);
  return AsUnsigned(kOk);
}

// Leaves -1 in `index` when no slot is free. The slot found is not reserved until SetFieldsBitMap
// marks it, so the region mutex must be held across both.
void KrelField::GetNextFieldStructIndex(int32_t& index) { index = FindFreeFieldSlot(Region()); }

// MarkFieldSlot does not check its index, so one that FieldSlot turns down is dropped here,
// leaving bitmap, counter and hint as they were.
void KrelField::SetFieldsBitMap(int32_t index, bool release) {
  const RegionView region = Region();
  if (region.FieldSlot(index) != nullptr) MarkFieldSlot(region, index, release);
}

// Only the slot index is passed on, so FillFieldSlot must have written the pair before this runs.
uint32_t KrelField::AddFieldToRecord(int32_t /*recordId: the slot holds it*/) {
  return AsUnsigned(LinkIntoRecordList(Region(), m_FieldIndex));
}

uint32_t KrelField::AddFieldToSubscriber() {
  return AsUnsigned(LinkIntoSubscriberChain(Region(), m_FieldIndex));
}

void KrelField::IncrementSubscriberRecordFields() {
  // The krel:: prefix is needed: inside the class the bare name finds this member first, and the
  // call would recurse.
  krel::IncrementSubscriberRecordFields(Region(), m_SubscriberIndex);
}

void KrelField::DecrementSubscriberRecordFields() {
  krel::DecrementSubscriberRecordFields(Region(), m_SubscriberIndex);
}

// Freeing the slot also points the field hint at it, so the next search starts there. ForgetSlot
// comes last because the two steps before it need m_FieldIndex.
void KrelField::ReleaseUnlinkedSlot() {
  SetFieldsBitMap(m_FieldIndex, true);
  ZeroFieldSlot(Region(), m_FieldIndex);
  ForgetSlot();
}

// `recordId` must be the record the slot was linked under. Any failure returned leaves the object
// holding its slot, so the removal can be tried again; success leaves it with none.
uint32_t KrelField::RemoveFromRecordArray(int32_t recordId) {
  TraceInfo("Entering KrelField::RemoveFromRecordArray ");
  ResultCode result = kOk;
  if (m_FieldStruct != 0) {
    const RegionView region = Region();
    bool on_subscriber_chain = false;
    // The offset and the index are stored separately and must name the same slot; otherwise the
    // steps below, which go by index, would unlink and zero a different one.
    if (!region.IsConsistent() || region.FieldIndexOf(m_FieldStruct) != m_FieldIndex) {
      result = kRegionDamaged;
    } else {
      // The subscriber chain is walked once before anything changes, so
      // that a damaged chain fails the removal with the slot still linked
      // everywhere, not half unlinked.
      result = FindInSubscriberChain(region, m_FieldIndex, &on_subscriber_chain);
    }
    if (result == kOk) result = UnlinkFromRecordList(region, recordId, m_FieldIndex);
    if (result == kOk) {
      // From here on there is no way back: the record's list no longer holds the slot, so it is
      // freed whatever this call returns.
      RemoveFromSubscriber();
      SetFieldsBitMap(m_FieldIndex, true);
      DecrementSubscriberRecordFields();
      ZeroFieldSlot(region, m_FieldIndex);
      ForgetSlot();
    } else {
      TraceError("KrelField::RemoveFromRecordArray - ", result);
    }
  }
  TraceInfo("Leaving KrelField::RemoveFromRecordArray ");
  return AsUnsigned(result);
}

uint32_t KrelField::RemoveFromSubscriber() {
  TraceInfo("Entering KrelField::RemoveFromSubscriber ");
  ResultCode result = kOk;
  if (m_FieldStruct != 0) result = UnlinkFromSubscriberChain(Region(), m_FieldIndex);
  if (result != kOk) TraceError("KrelField::RemoveFromSubscriber - ", result);
  TraceInfo("Leaving KrelField::RemoveFromSubscriber ");
  return AsUnsigned(result);
}

// The new mask is compared with the object's copy, not with the slot. Holding 3, a call with 3
// leaves the region untouched, while 5 changes slot and copy together. Without a slot the call
// succeeds and the copy keeps its old value.
uint32_t KrelField::Update(int32_t /*recordId: not used*/, int16_t qualityRequired) {
  TraceInfo("Entering KrelField::Update ");
  ResultCode result = kOk;
  if (qualityRequired != m_QualityRequired && m_FieldStruct != 0) {
    const RegionView region = Region();
    KrelFieldStruct* slot = region.IsConsistent() ? region.FieldAt(m_FieldStruct) : nullptr;
    if (slot == nullptr) {
      result = kRegionDamaged;
      TraceError("KrelField::Update - ", result);
    } else {
      slot->QualityRequired = qualityRequired;
      m_QualityRequired = qualityRequired;
    }
  }
  TraceInfo("Leaving KrelField::Update ");
  return AsUnsigned(result);
}

// Only the slot's position is taken over. Tag, subscriber index and mask are not read from the
// slot, so the caller must already have given the object matching ones.
uint32_t KrelField::ReconstructField(BasedOffset slot) {
  TraceInfo("Entering KrelField::ReconstructRecordArray");
  ResultCode result = kOk;
  const RegionView region = Region();
  const int32_t index = region.IsConsistent() ? region.FieldIndexOf(slot) : -1;
  if (index < 0) {
    // An offset read from the region that names no slot is never adopted.
    result = kRegionDamaged;
    TraceError("KrelField::ReconstructRecordArray - ", result);
  } else {
    m_FieldStruct = slot;
    m_FieldIndex = index;
  }
  TraceInfo("Leaving KrelField::ReconstructRecordArray");
  return AsUnsigned(result);
}

void KrelField::Terminate() {
  if (!m_OwnsSlot || m_FieldStruct == 0) return;
  const RegionView region = Region();
  const KrelFieldStruct* slot = region.IsConsistent() ? region.FieldAt(m_FieldStruct) : nullptr;
  // The object keeps no record id of its own, so it is read from the slot. In a region that fails
  // its check the slot is left as it is.
  if (slot != nullptr) RemoveFromRecordArray(slot->RecordId);
}
