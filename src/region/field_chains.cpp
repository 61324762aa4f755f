// Claiming, linking and unlinking field slots.
//
// Each operation first walks to where it will write, without writing, and
// only then writes: a damaged chain found on the way leaves the region as
// it was.
#include "region/field_chains.h"

#include <atomic>
#include <cstring>

namespace krel {

// Only reads, so a refused claim leaves nothing to undo. The first failing test picks the code: a
// pair with both a bad record id and a bad subscriber index yields kInvalidRecordId.
ResultCode CheckFieldClaim(const RegionView& region, const FieldPair& pair) {
  if (region.Record(pair.record_id) == nullptr) return kInvalidRecordId;
  const KrelSubscriberStruct* subscriber = region.SubscriberSlot(pair.subscriber_index);
  if (subscriber == nullptr) return kE_INVALIDARG;
  if (!IsSoundChainLink(region, subscriber->FirstFieldEntry)) return kRegionDamaged;
  const int32_t limit = static_cast<int32_t>(region.header()->MaxRecordFieldPairs);
  // The count is taken before the new slot is added, so reaching the limit already refuses: with a
  // limit of 3, counts 0 to 2 pass and 3 fails.
  if (subscriber->TotalRecordField >= limit) return kTooManyRecordFieldPairs;
  return kOk;
}

// The link functions rely on the zeroed links: LinkIntoRecordList leaves NextPointer alone for a
// slot that goes last or into a same-field chain, and SamePointer alone for a new head.
void FillFieldSlot(const RegionView& region, int32_t index, const FieldPair& pair) {
  KrelFieldStruct* slot = region.FieldSlot(index);
  slot->Updated = 0;
  slot->QualityRequired = pair.quality_required;
  slot->RecordId = pair.record_id;
  slot->FieldId = pair.field_id;
  slot->NextPointer = 0;
  slot->SamePointer = 0;
  slot->SubNextPointer = 0;
  slot->SubscriberIndex = pair.subscriber_index;
}

// One walk over the heads finds the place, then at most two links are written. With heads 3 and 7,
// adding field 5 stops at 7 with 3 as previous, giving 3, 5, 7; adding another 7 leaves the heads
// as they are.
ResultCode LinkIntoRecordList(const RegionView& region, int32_t index) {
  KrelFieldStruct* added = region.FieldSlot(index);
  if (added == nullptr) return kE_INVALIDARG;
  KrelRecordStruct* entry = region.Record(added->RecordId);
  if (entry == nullptr) return kInvalidRecordId;
  const BasedOffset added_offset = region.FieldOffset(index);

  // Find the place: the head with the same FieldId, or the first head with
  // a greater one and the head before it (none: the record entry).
  KrelFieldStruct* previous = nullptr;
  KrelFieldStruct* same = nullptr;
  KrelFieldStruct* greater = nullptr;
  const ResultCode walked =
      VisitRecordList(region, entry->FirstFieldEntry, [&](KrelFieldStruct* head) {
        if (head->FieldId == added->FieldId) {
          same = head;
          return false;
        }
        if (head->FieldId > added->FieldId) {
          greater = head;
          return false;
        }
        previous = head;
        return true;
      });
  // A walk stopped by the visitor also returns kOk, so from here on same and greater tell the
  // cases apart; both null means the new slot goes last.
  if (walked != kOk) return walked;

  if (same != nullptr) {
    // Second in the head's same-field chain.
    if (!IsSoundChainLink(region, same->SamePointer)) return kRegionDamaged;
    // Head H followed by A becomes H, new slot, A. Since H keeps its place, no NextPointer in the
    // record list has to change.
    added->SamePointer = same->SamePointer;
    PublishLink(same->SamePointer, added_offset);
    return kOk;
  }
  if (greater != nullptr) added->NextPointer = OffsetOfSlot(region, greater);
  PublishLink(previous != nullptr ? previous->NextPointer : entry->FirstFieldEntry, added_offset);
  return kOk;
}

// This chain has no sort order, so the slot goes in front without a walk. TotalRecordField is not
// touched here; the caller counts the slot with IncrementSubscriberRecordFields.
ResultCode LinkIntoSubscriberChain(const RegionView& region, int32_t index) {
  KrelFieldStruct* added = region.FieldSlot(index);
  if (added == nullptr) return kE_INVALIDARG;
  KrelSubscriberStruct* subscriber = region.SubscriberSlot(added->SubscriberIndex);
  // The index comes from the slot in the region, not from the caller, so a bad one is reported as
  // damage rather than as a bad argument.
  if (subscriber == nullptr) return kRegionDamaged;
  if (!IsSoundChainLink(region, subscriber->FirstFieldEntry)) return kRegionDamaged;
  added->SubNextPointer = subscriber->FirstFieldEntry;
  PublishLink(subscriber->FirstFieldEntry, region.FieldOffset(index));
  return kOk;
}

void IncrementSubscriberRecordFields(const RegionView& region, int32_t subscriber_index) {
  if (KrelSubscriberStruct* subscriber = region.SubscriberSlot(subscriber_index)) {
    subscriber->TotalRecordField += 1;
  }
}

// Each call must match an earlier increment: a count that falls too low lets CheckFieldClaim admit
// more pairs than the limit.
void DecrementSubscriberRecordFields(const RegionView& region, int32_t subscriber_index) {
  if (KrelSubscriberStruct* subscriber = region.SubscriberSlot(subscriber_index)) {
    subscriber->TotalRecordField -= 1;
  }
}

// The slot must still hold its FieldId, which selects the same-field chain to search. Its own
// links are left as they were; ZeroFieldSlot clears them later.
ResultCode UnlinkFromRecordList(const RegionView& region, int32_t record_id, int32_t index) {
  KrelRecordStruct* entry = region.Record(record_id);
  if (entry == nullptr) return kInvalidRecordId;
  KrelFieldStruct* removed = region.FieldSlot(index);
  if (removed == nullptr) return kE_INVALIDARG;

  // Where the slot sits: as a head (with the head before it, if any), or
  // inside the same-field chain of the head with its FieldId (with the
  // member before it).
  KrelFieldStruct* previous_head = nullptr;
  // Needed beside previous_head, which is null both for the first head and when no head was
  // passed.
  bool is_head = false;
  KrelFieldStruct* previous_member = nullptr;
  ResultCode inner = kOk;
  const ResultCode walked =
      VisitRecordList(region, entry->FirstFieldEntry, [&](KrelFieldStruct* head) {
        if (head == removed) {
          is_head = true;
          return false;
        }
        if (head->FieldId == removed->FieldId) {
          // The slot can only hang in this head's chain.
          KrelFieldStruct* before = head;
          // The result is kept in inner because stopping the outer walk makes that one return kOk,
          // which would hide damage found in this chain. The head was already ruled out above, so
          // a match always has a member before it.
          inner = VisitSameFieldChain(region, head, [&](KrelFieldStruct* member) {
            if (member == removed) {
              previous_member = before;
              return false;
            }
            before = member;
            return true;
          });
          return false;
        }
        previous_head = head;
        return true;
      });
  if (walked != kOk) return walked;
  if (inner != kOk) return inner;
  if (!is_head && previous_member == nullptr) return kFieldNotInRecordList;

  if (!IsSoundChainLink(region, removed->NextPointer) || !IsSoundChainLink(region, removed->SamePointer)) {
    return kRegionDamaged;
  }
  if (!is_head) {
    PublishLink(previous_member->SamePointer, removed->SamePointer);
    return kOk;
  }
  // A reference to the link itself, so that removing the first head and removing a later one share
  // the same writes.
  BasedOffset& link_to_removed =
      previous_head != nullptr ? previous_head->NextPointer : entry->FirstFieldEntry;
  if (removed->SamePointer == 0) {
    PublishLink(link_to_removed, removed->NextPointer);
    return kOk;
  }
  // The next member takes the head's place and keeps its own SamePointer.
  // It gets the head's NextPointer before it becomes reachable as a head.
  KrelFieldStruct* successor = region.FieldAt(removed->SamePointer);
  // With heads 3, 5, 7 and a second slot S for field 5, S first gets the link to 7, then 3 points
  // to S. In the reverse order, a reader without the mutex could see the list end at S, whose
  // NextPointer was 0.
  successor->NextPointer = removed->NextPointer;
  PublishLink(link_to_removed, removed->SamePointer);
  return kOk;
}

ResultCode FindInSubscriberChain(const RegionView& region, int32_t index, bool* on_chain) {
  *on_chain = false;
  const KrelFieldStruct* target = region.FieldSlot(index);
  if (target == nullptr) return kE_INVALIDARG;
  const KrelSubscriberStruct* subscriber = region.SubscriberSlot(target->SubscriberIndex);
  if (subscriber == nullptr) return kRegionDamaged;
  // A match stops the walk, so the last comparison stands as the answer; an empty chain keeps the
  // false set at the start.
  return VisitSubscriberChain(region, subscriber->FirstFieldEntry, [&](KrelFieldStruct* member) {
    *on_chain = member == target;
    return !*on_chain;
  });
}

// The links run one way only, so the chain is walked from its front to find the slot before the
// removed one.
ResultCode UnlinkFromSubscriberChain(const RegionView& region, int32_t index) {
  KrelFieldStruct* removed = region.FieldSlot(index);
  if (removed == nullptr) return kE_INVALIDARG;
  KrelSubscriberStruct* subscriber = region.SubscriberSlot(removed->SubscriberIndex);
  if (subscriber == nullptr) return kRegionDamaged;

  KrelFieldStruct* previous = nullptr;
  bool found = false;
  const ResultCode walked =
      VisitSubscriberChain(region, subscriber->FirstFieldEntry, [&](KrelFieldStruct* member) {
        if (member == removed) {
          found = true;
          return false;
        }
        previous = member;
        return true;
      });
  if (walked != kOk) return walked;
  // The result is the same whether or not the slot was there; a caller that adjusts
  // TotalRecordField can learn the difference beforehand from FindInSubscriberChain.
  if (!found) return kOk;
  if (!IsSoundChainLink(region, removed->SubNextPointer)) return kRegionDamaged;
  PublishLink(previous != nullptr ? previous->SubNextPointer : subscriber->FirstFieldEntry,
          removed->SubNextPointer);
  return kOk;
}

// Both unlinks must come first: they read the FieldId, SubscriberIndex and links erased here, and
// a chain still running through the slot would end at it, losing the slots behind.
void ZeroFieldSlot(const RegionView& region, int32_t index) {
  std::memset(static_cast<void*>(region.FieldSlot(index)), 0, sizeof(KrelFieldStruct));
}

}  // namespace krel
