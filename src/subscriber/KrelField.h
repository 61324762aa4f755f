// One record/field pair of a subscription and the field slot that holds it.
//
// A KrelField claims a field slot for its pair, links it into the record's
// list (or the same-field chain of the pair's head) and into its
// subscriber's chain, changes its quality mask, and unlinks and frees it
// again (the chains: region/field_chains.h). With m_OwnsSlot set,
// destroying the object releases its slot.
//
// The region is the process's view (g_BaseAddress) unless a constructor is
// given one explicitly, as tests and tools do for a region in a plain
// buffer.
//
// REQUIRES for every operation that touches the region, the destructor
// included: the caller holds the region mutex.
#pragma once

#include <cstdint>

#include "KrelSubAPI.h"
#include "region/SharedMemory.h"
#include "region/region_geometry.h"
#include "region/region_layout.h"

class KREL_API KrelField {
 public:
  // A field without a pair: the user sets the subscriber index, field tag,
  // quality mask and owns-slot flag before use.
  explicit KrelField(SharedMemory& sharedMemory);
  KrelField(int32_t fieldTag, int32_t subscriberIndex, SharedMemory& sharedMemory,
            int16_t qualityRequired, bool ownsSlot);
  // As the two above, on `region` instead of the process's view.
  KrelField(const krel::RegionView& region, SharedMemory& sharedMemory);
  KrelField(const krel::RegionView& region, int32_t fieldTag, int32_t subscriberIndex,
            SharedMemory& sharedMemory, int16_t qualityRequired, bool ownsSlot);
  virtual ~KrelField();

  // A copy would refer to the same slot, and with m_OwnsSlot both objects
  // would release it; the library never copies a field.
  KrelField(const KrelField&) = delete;
  KrelField& operator=(const KrelField&) = delete;

  // Claims a slot for (recordId, m_FieldId) and links it. -2017 when the
  // object owns a slot already; -2007 at the subscriber's pair limit or
  // with no free slot; -2020 for a record id outside the table.
  uint32_t AddToRecordArray(int32_t recordId);
  // Unlinks and frees the owned slot; 0 when the object owns none. -2016,
  // keeping the slot as it was, when it is not in recordId's chains.
  uint32_t RemoveFromRecordArray(int32_t recordId);
  // Writes `qualityRequired` into the slot when it differs from the mask
  // held. The record id is not used.
  uint32_t Update(int32_t recordId, int16_t qualityRequired);
  // Adopts the existing slot at based offset `slot` without touching the
  // region (a regained subscription).
  uint32_t ReconstructField(BasedOffset slot);

  int32_t GetFieldId() const { return m_FieldId; }
  int32_t GetSubscriberIndex() const { return m_SubscriberIndex; }
  int16_t GetQualityRequired() const { return m_QualityRequired; }
  bool OwnsSlot() const { return m_OwnsSlot; }
  // Based offset of the owned slot; 0 when none.
  BasedOffset GetFieldStruct() const { return m_FieldStruct; }
  // Index of the owned slot; -1 when none.
  int32_t GetFieldIndex() const { return m_FieldIndex; }
  SharedMemory& GetSharedMemory() const { return m_SharedMemory; }

  void SetFieldId(int32_t fieldTag) { m_FieldId = fieldTag; }
  void SetSubscriberIndex(int32_t subscriberIndex) { m_SubscriberIndex = subscriberIndex; }
  void SetQualityRequired(int16_t qualityRequired) { m_QualityRequired = qualityRequired; }
  // Cleared, destroying the object leaves its slot in the region (a
  // subscription the server already released, or a restore).
  void SetOwnsSlot(bool ownsSlot) { m_OwnsSlot = ownsSlot; }
  // Works on `region` from now on: the same region mapped elsewhere.
  void UseRegion(const krel::RegionView& region) {
    m_Region = region;
    m_Header = region.header();
  }
  // Lets go of the slot without touching the region: the object owns none
  // afterwards.
  void ForgetSlot() {
    m_FieldStruct = 0;
    m_FieldIndex = -1;
  }

 private:
  const krel::RegionView& Region() const { return m_Region; }

  uint32_t GetKrelFieldStruct(int32_t recordId);
  void GetNextFieldStructIndex(int32_t& index);
  void SetFieldsBitMap(int32_t index, bool release);
  uint32_t AddFieldToRecord(int32_t recordId);
  uint32_t AddFieldToSubscriber();
  uint32_t RemoveFromSubscriber();
  void IncrementSubscriberRecordFields();
  void DecrementSubscriberRecordFields();
  // Gives back a slot that was claimed but could not be linked.
  void ReleaseUnlinkedSlot();
  void Terminate();

  // The region header, the base of the mapping.
  KrelSubscriptionHeader* m_Header;
  // The owning subscription's segment object.
  SharedMemory& m_SharedMemory;
  // Slot index of the owning subscriber.
  int32_t m_SubscriberIndex;
  // Field tag of the pair.
  int32_t m_FieldId;
  // Based offset of the owned slot; 0 when none.
  BasedOffset m_FieldStruct;
  // The quality mask last written to the slot.
  int16_t m_QualityRequired;
  // Destroying the object releases its slot.
  bool m_OwnsSlot;
  // Index of the owned slot; -1 when none.
  int32_t m_FieldIndex;
  // The region m_Header heads, with the bytes readable there.
  krel::RegionView m_Region;
};
