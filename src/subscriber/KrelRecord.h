// The pairs one subscription holds on one record.
//
// A KrelRecord holds one KrelField per field tag, in the order the pairs
// were added, and owns them: destroying the record destroys its fields,
// each releasing its slot unless Abandon() was called first.
//
// REQUIRES for every operation that touches the region, the destructor
// included: the caller holds the region mutex. Not thread-safe: one
// subscription is used from one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "KrelSubAPI.h"
#include "region/SharedMemory.h"
#include "region/region_geometry.h"
#include "region/region_layout.h"
#include "subscriber/QvSimpleMap.h"

class KrelField;
class KrelSubscriber;

class KREL_API KrelRecord {
 public:
  KrelRecord(int32_t recordId, KrelSubscriber& subscriber, SharedMemory& sharedMemory);
  virtual ~KrelRecord();

  // A copy would share its source's field map storage and free it, and its
  // fields, a second time; the library never copies a record.
  KrelRecord(const KrelRecord&) = delete;
  KrelRecord& operator=(const KrelRecord&) = delete;

  // Adds the pair (record, fieldTag): -2053 when it is held already (the
  // mask is not changed either); the field's codes (-2007, ...) when its
  // slot cannot be claimed; E_OUTOFMEMORY when an object cannot be made.
  uint32_t AddField(int32_t fieldTag, int16_t qualityRequired);
  // Removes the pair: -2015 when it is not held; -2016, keeping the pair,
  // when its slot is not in the record's chains.
  uint32_t RemoveField(int32_t fieldTag);
  // Changes the pair's quality mask: -2015 when it is not held.
  uint32_t UpdateField(int32_t fieldTag, int16_t qualityRequired);
  bool IsFieldListEmpty();

  // Appends to `fields` the tags of this subscription's pairs on the record
  // that the server marked, in ascending tag order, and clears their marks,
  // without the region mutex (TakeChangedFields). An allocation failure is
  // thrown on to the caller, after an Error-level trace line; marks of
  // pairs not yet appended stay set.
  uint32_t GetUpdatedFields(std::vector<int32_t>& fields);
  // Builds the field object for the existing slot at based offset `slot`;
  // 0 without a change when a field with its tag exists already; 1392
  // (kRegionDamaged) for an offset that names no slot, or a slot of another
  // record or subscription, which the object must never come to own.
  uint32_t ReconstructField(BasedOffset slot);

  // Lets every field object go without releasing its slot: for a
  // subscription whose slots the server has released already.
  void Abandon();
  // Takes the region from `header`, the process's view after a new attach,
  // for the record and its fields.
  void FollowHeader(KrelSubscriptionHeader* header);

  int32_t GetRecordId() const { return m_RecordId; }
  SharedMemory& GetSharedMemory() const { return m_SharedMemory; }
  // The field objects in ascending tag order: the order a collect reports
  // a record's pairs in.
  const std::vector<KrelField*>& FieldsByTag() const { return m_ByTag; }

 private:
  krel::RegionView Region() const;
  void Terminate();
  // The field object of `fieldTag`, or nullptr (a binary search: a record
  // may hold thousands of pairs).
  KrelField* FindField(int32_t fieldTag) const;
  // Where `fieldTag` is, or would go, in m_ByTag.
  size_t TagPosition(int32_t fieldTag) const;
  // Keep m_ByTag in step with m_FieldMap.
  bool IndexField(KrelField* field);
  void UnindexField(int32_t fieldTag);

  // The region header, taken from the subscription.
  KrelSubscriptionHeader* m_Header;
  // The subscription's segment object.
  SharedMemory& m_SharedMemory;
  // The owning subscription.
  KrelSubscriber& m_Subscriber;
  // The record id.
  int32_t m_RecordId;
  // Field tag to field object, in the order the pairs were added.
  QvSimpleMap<int32_t, KrelField*> m_FieldMap;
  // The same objects, by ascending tag.
  std::vector<KrelField*> m_ByTag;
};
