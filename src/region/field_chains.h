// The three chains that run through the field slots, and the steps that
// claim, link, unlink and free one slot.
//
// Chains (all by based offsets, 0 ends a chain):
//   record list       from the record entry's FirstFieldEntry along
//                     NextPointer: one slot per distinct FieldId of the
//                     record, ascending as signed numbers. These are heads.
//   same-field chain  from a head along SamePointer: the further slots of
//                     the same record and field, one per other subscriber
//                     holding the pair; the head first, then the newest,
//                     then older ones. NextPointer is 0 in these slots.
//   subscriber chain  from the subscriber slot's FirstFieldEntry along
//                     SubNextPointer: every slot whose SubscriberIndex is
//                     that subscriber, newest first.
// A claimed slot is in exactly one record list or same-field chain and in
// exactly one subscriber chain. The owning subscriber's TotalRecordField
// counts the slots of its chain.
//
// Publication: a new slot is filled and its own link set before the single
// (release-ordered) write that makes it reachable; an unlink makes the
// slot unreachable with one write, and the slot is zeroed only after that.
//
// Every based offset read from the region is checked before it is
// followed, and every walk is bounded by the number of field slots. A bad
// offset or an overlong walk (a cycle) ends the operation with
// kRegionDamaged before anything has been written.
//
// These work on any laid-out region (a mapped segment or a plain buffer).
// REQUIRES for every function here: region.IsConsistent(), and the caller
// holds the region mutex (claims, links and counters are plain
// read-modify-writes).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/result_codes.h"
#include "platform/win_errors.h"
#include "region/region_geometry.h"

namespace krel {

// A based offset read from the region does not name a field slot, or a
// chain is longer than the region has slots. Nothing has been changed.
inline constexpr ResultCode kRegionDamaged = platform::kErrorFileCorrupt;

// What a new field slot holds.
struct FieldPair {
  int32_t subscriber_index;
  int32_t record_id;
  int32_t field_id;
  int16_t quality_required;
};

// Claiming. -2020 for a record id outside the record table;
// kE_INVALIDARG for a subscriber index outside the region; kRegionDamaged
// when that subscriber's chain head is not 0 or a slot (the new slot could
// not be linked); -2007 when the subscriber already holds
// MaxRecordFieldPairs slots (signed comparison).
ResultCode CheckFieldClaim(const RegionView& region, const FieldPair& pair);

// Fills free slot `index` for the pair: Updated, QualityRequired, RecordId,
// FieldId, the three links (0) and SubscriberIndex, in that order. It does
// not mark the slot in use. REQUIRES: index names a field slot.
void FillFieldSlot(const RegionView& region, int32_t index, const FieldPair& pair);

// Linking a claimed, filled slot.
//
// Into the record list of its RecordId: a new head in FieldId order, or,
// when a head with its FieldId exists, second in that head's same-field
// chain. kE_INVALIDARG for a bad index, -2020 for a bad RecordId.
ResultCode LinkIntoRecordList(const RegionView& region, int32_t index);
// At the front of the chain of the subscriber its SubscriberIndex names.
ResultCode LinkIntoSubscriberChain(const RegionView& region, int32_t index);

// TotalRecordField of subscriber slot `subscriber_index`, plus or minus 1,
// without a bound; nothing for an index outside the region.
void IncrementSubscriberRecordFields(const RegionView& region, int32_t subscriber_index);
void DecrementSubscriberRecordFields(const RegionView& region, int32_t subscriber_index);

// Unlinking.
//
// Takes slot `index` out of the record list of `record_id`, or out of the
// same-field chain it hangs in. A head that goes is replaced by the next
// slot of its same-field chain, which keeps the rest of the chain behind
// it. -2016 when the slot is in neither (nothing changes), -2020 for a bad
// record id.
ResultCode UnlinkFromRecordList(const RegionView& region, int32_t record_id, int32_t index);
// Whether slot `index` is on the chain of the subscriber its
// SubscriberIndex names; kRegionDamaged when the walk cannot tell.
ResultCode FindInSubscriberChain(const RegionView& region, int32_t index, bool* on_chain);
// Takes slot `index` out of that chain; kOk, changing nothing, when it is
// not on it.
ResultCode UnlinkFromSubscriberChain(const RegionView& region, int32_t index);

// Zeroes the 28 bytes of slot `index` (after it was freed in the bitmap).
// REQUIRES: index names a field slot.
void ZeroFieldSlot(const RegionView& region, int32_t index);

// Walking. Each returns kOk at the chain's end or when `visit` returns
// false, and kRegionDamaged on a bad offset or an overlong chain. `visit`
// may change the slot it is given but not its links.

// The slot a based offset names into *slot (nullptr for 0); false when
// the offset is not 0 and not the start of a field slot.
inline bool FollowOffset(const RegionView& region, BasedOffset offset, KrelFieldStruct** slot) {
  *slot = offset == 0 ? nullptr : region.FieldAt(offset);
  return offset == 0 || *slot != nullptr;
}

// Whether a link about to be copied into another slot is sound: 0 or a
// slot's start.
inline bool IsSoundChainLink(const RegionView& region, BasedOffset offset) {
  return offset == 0 || region.FieldAt(offset) != nullptr;
}

// The write that makes a slot reachable (or unreachable): after every store
// that filled the slot, for a reader that does not hold the mutex.
inline void PublishLink(BasedOffset& link, BasedOffset value) {
  std::atomic_ref<BasedOffset>(link).store(value, std::memory_order_release);
}

// The based offset of a slot obtained from `region`.
inline BasedOffset OffsetOfSlot(const RegionView& region, const KrelFieldStruct* slot) {
  return static_cast<BasedOffset>(reinterpret_cast<const uint8_t*>(slot) - region.base());
}

// Every slot of the chain that starts at `first` and goes on through the
// link `next` of each slot.
template <typename Visit>
ResultCode VisitChain(const RegionView& region, BasedOffset first,
                      BasedOffset KrelFieldStruct::*next, Visit visit) {
  uint32_t budget = region.FieldSlotCount();
  KrelFieldStruct* slot = nullptr;
  if (!FollowOffset(region, first, &slot)) return kRegionDamaged;
  while (slot != nullptr) {
    if (budget-- == 0) return kRegionDamaged;
    if (!visit(slot)) return kOk;
    if (!FollowOffset(region, slot->*next, &slot)) return kRegionDamaged;
  }
  return kOk;
}

// Every head of a record list, in order, from `first` (the record entry's
// FirstFieldEntry).
template <typename Visit>
ResultCode VisitRecordList(const RegionView& region, BasedOffset first, Visit visit) {
  return VisitChain(region, first, &KrelFieldStruct::NextPointer, visit);
}

// A same-field chain from its head, the head itself first.
template <typename Visit>
ResultCode VisitSameFieldChain(const RegionView& region, KrelFieldStruct* head, Visit visit) {
  uint32_t budget = region.FieldSlotCount();
  for (KrelFieldStruct* slot = head; slot != nullptr;) {
    if (budget-- == 0) return kRegionDamaged;
    if (!visit(slot)) return kOk;
    if (!FollowOffset(region, slot->SamePointer, &slot)) return kRegionDamaged;
  }
  return kOk;
}

// A subscriber chain from `first` (the subscriber slot's FirstFieldEntry).
template <typename Visit>
ResultCode VisitSubscriberChain(const RegionView& region, BasedOffset first, Visit visit) {
  return VisitChain(region, first, &KrelFieldStruct::SubNextPointer, visit);
}

}  // namespace krel
