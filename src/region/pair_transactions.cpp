// The pair transactions of the region (see pair_transactions.h).
#include "region/pair_transactions.h"

#include <algorithm>

#include "region/slot_allocator.h"

namespace krel {

// Takes whole sets of pairs off the region's linked chains in budgeted slices, and collects the
// update marks of a subscription's slots. To release one subscriber, Begin counts its pairs and
// Continue is called until none are left. For several subscribers, SweptRecordSide must first run
// to its end, after which each of them goes through Begin with record_side_done set. Both classes
// keep their place in members between slices, so one object serves one job at a time. The counter
// functions and TakeChangedFields keep no state between calls.
ResultCode SubscriberPairRelease::Begin(const RegionView& region, int32_t subscriber_index,
                                        bool record_side_done) {
  const KrelSubscriberStruct* subscriber = region.SubscriberSlot(subscriber_index);
  if (subscriber == nullptr) return kE_INVALIDARG;
  subscriber_ = subscriber_index;
  record_side_done_ = record_side_done;
  left_per_record_.clear();
  left_ = 0;
  released_ = 0;
  const ResultCode walked =
      VisitSubscriberChain(region, subscriber->FirstFieldEntry, [&](KrelFieldStruct* slot) {
        ++left_per_record_[slot->RecordId];
        ++left_;
        return true;
      });
  // A failed walk drops the partial counts, so done() then reads true, as for an empty chain: only
  // the result code tells the two apart.
  if (walked != kOk) {
    left_per_record_.clear();
    left_ = 0;
  }
  return walked;
}

ResultCode SubscriberPairRelease::Continue(const RegionView& region, uint32_t budget) {
  KrelSubscriberStruct* subscriber = region.SubscriberSlot(subscriber_);
  if (subscriber == nullptr) return kE_INVALIDARG;
  // With 5 pairs and a budget of 2 the slices release 2, 2 and 1. A budget of 0 changes nothing
  // and returns kOk.
  for (; budget > 0 && left_ > 0; --budget) {
    KrelFieldStruct* newest = nullptr;
    if (!FollowOffset(region, subscriber->FirstFieldEntry, &newest)) return kRegionDamaged;
    // The chain ends before the count does: someone else released some
    // (see the REQUIRES); what is left is gone already.
    if (newest == nullptr) {
      left_ = 0;
      break;
    }
    // This link becomes the chain's new front below, so it is checked before anything is written
    // for this pair.
    if (!IsSoundChainLink(region, newest->SubNextPointer)) return kRegionDamaged;
    // Index and record id are taken now, because the front link moves on and the slot is wiped
    // before their last use.
    const int32_t index = region.FieldIndexOf(subscriber->FirstFieldEntry);
    const int32_t record_id = newest->RecordId;
    if (!record_side_done_) {
      const ResultCode unlinked = UnlinkFromRecordList(region, record_id, index);
      // A pair already off its record's chains is no failure: it must still leave the subscriber's
      // chain.
      if (unlinked != kOk && unlinked != kFieldNotInRecordList) return unlinked;
    }
    // Off the front of the chain: the one write that makes it unreachable
    // from the subscriber.
    PublishLink(subscriber->FirstFieldEntry, newest->SubNextPointer);
    // The slot is given up only after the subscriber's chain has let go of it, since a chain that
    // leads to a free slot counts as damage in the region check.
    MarkFieldSlot(region, index, true);
    DecrementSubscriberRecordFields(region, subscriber_);
    ZeroFieldSlot(region, index);
    ++released_;
    --left_;
    auto left_on_record = left_per_record_.find(record_id);
    // With 3 pairs on one record the count goes 3, 2, 1, 0, and the record's counter drops once,
    // at the third.
    if (left_on_record != left_per_record_.end() && --left_on_record->second == 0) {
      LowerSubscriberCounter(region, record_id);
      left_per_record_.erase(left_on_record);
    }
  }
  return kOk;
}

SweptRecordSide::SweptRecordSide(const RegionView& region,
                                 const std::vector<int32_t>& subscriber_indices)
    : subscribers_(subscriber_indices),
      swept_(region.SubscriberSlotCount(), 0),
      off_(region.FieldSlotCount(), false) {
  for (const int32_t index : subscribers_) {
    // An index outside the region is passed over here and makes Continue return kE_INVALIDARG when
    // its turn comes.
    if (index >= 0 && static_cast<uint32_t>(index) < region.SubscriberSlotCount()) {
      swept_[static_cast<size_t>(index)] = 1;
    }
  }
}

bool SweptRecordSide::IsOff(const RegionView& region, const KrelFieldStruct* slot) const {
  return off_[static_cast<size_t>(region.FieldIndexOf(OffsetOfSlot(region, slot)))];
}

void SweptRecordSide::MarkOff(const RegionView& region, const KrelFieldStruct* slot) {
  off_[static_cast<size_t>(region.FieldIndexOf(OffsetOfSlot(region, slot)))] = true;
}

ResultCode SweptRecordSide::Continue(const RegionView& region, uint32_t budget) {
  uint32_t visited = 0;
  // The budget is tested between pairs only, so a slice can overrun: at 9 of 10, a pair first on
  // its record's list with a chain of 5 ends it at 9 + 1 + 1 + 5 = 16.
  while (next_subscriber_ < subscribers_.size() && visited < budget) {
    if (!cursor_set_) {
      const KrelSubscriberStruct* subscriber =
          region.SubscriberSlot(subscribers_[next_subscriber_]);
      if (subscriber == nullptr) return kE_INVALIDARG;
      cursor_ = subscriber->FirstFieldEntry;
      cursor_set_ = true;
    }
    KrelFieldStruct* slot = nullptr;
    if (!FollowOffset(region, cursor_, &slot)) return kRegionDamaged;
    if (slot == nullptr) {
      ++next_subscriber_;
      cursor_set_ = false;
      continue;
    }
    ++visited;
    // If subscribers 2 and 5 are both swept and share a pair, the walk for 2 unlinks both slots,
    // and the one met later on 5's chain is skipped here.
    if (!IsOff(region, slot)) {
      const ResultCode unlinked = UnlinkPair(region, slot, &visited);
      if (unlinked != kOk) return unlinked;
    }
    // Unlinking leaves SubNextPointer alone, so the walk can go on from a slot just taken off.
    cursor_ = slot->SubNextPointer;
  }
  return kOk;
}

ResultCode SweptRecordSide::UnlinkPair(const RegionView& region, const KrelFieldStruct* noted,
                                       uint32_t* visited) {
  KrelRecordStruct* entry = region.Record(noted->RecordId);
  KrelFieldStruct* head = nullptr;
  // Where the head's offset is stored: the record's FirstFieldEntry, or the NextPointer of the
  // head before it. It stays valid while heads are replaced.
  BasedOffset* link_to_head = nullptr;
  if (entry != nullptr) {
    link_to_head = &entry->FirstFieldEntry;
    const ResultCode walked =
        VisitRecordList(region, entry->FirstFieldEntry, [&](KrelFieldStruct* candidate) {
          ++*visited;
          if (candidate->FieldId == noted->FieldId) {
            head = candidate;
            return false;
          }
          link_to_head = &candidate->NextPointer;
          return true;
        });
    if (walked != kOk) return walked;
  }
  // One walk of the chain: a swept head gives its place to the next member
  // (which gets the head's NextPointer before it is reachable as a head);
  // a swept member is bypassed by the member before it.
  KrelFieldStruct* before = nullptr;
  // A chain without a cycle cannot have more members than there are field slots, so running out of
  // steps means damage.
  uint32_t steps = region.FieldSlotCount();
  for (KrelFieldStruct* slot = head; slot != nullptr;) {
    if (steps-- == 0) return kRegionDamaged;
    ++*visited;
    if (!IsSoundChainLink(region, slot->SamePointer) || !IsSoundChainLink(region, slot->NextPointer)) {
      return kRegionDamaged;
    }
    KrelFieldStruct* next = slot->SamePointer == 0 ? nullptr : region.FieldAt(slot->SamePointer);
    const int32_t owner = slot->SubscriberIndex;
    const bool swept = owner >= 0 && static_cast<uint32_t>(owner) < swept_.size() &&
                       swept_[static_cast<size_t>(owner)] != 0;
    if (!swept) {
      // Only kept slots move this on. In a chain A, B, C, D with B and C swept, A is linked to C
      // and then to D.
      before = slot;
    } else {
      if (before != nullptr) {
        PublishLink(before->SamePointer, slot->SamePointer);
      } else if (next != nullptr) {
        next->NextPointer = slot->NextPointer;
        PublishLink(*link_to_head, slot->SamePointer);
      } else {
        // No member is left to take over as head, so the field drops out of the record's list.
        PublishLink(*link_to_head, slot->NextPointer);
      }
      MarkOff(region, slot);
    }
    slot = next;
  }
  // Not on its record's chains (damage): off them all the same.
  MarkOff(region, noted);
  return kOk;
}

ResultCode FindFieldHead(const RegionView& region, const KrelRecordStruct* entry,
                         int32_t field_tag, KrelFieldStruct** head) {
  *head = nullptr;
  // The visitor returns false at the first match, which ends the walk. The entry must not be null.
  return VisitRecordList(region, entry->FirstFieldEntry, [&](KrelFieldStruct* candidate) {
    if (candidate->FieldId == field_tag) *head = candidate;
    return *head == nullptr;
  });
}

ResultCode TakeChangedFields(const RegionView& region, const std::vector<CollectEntry>& plan,
                             std::vector<_IDANDFT>* changed) {
  // The first slot and the count once, outside the loop: one load per pair
  // is the whole cost of a pair that did not change.
  KrelFieldStruct* const slots = region.FieldSlot(0);
  const uint32_t slot_count = region.FieldSlotCount();
  MarkClears clears;
  for (const CollectEntry& entry : plan) {
    if (entry.slot_index < 0 || static_cast<uint32_t>(entry.slot_index) >= slot_count) {
      return kRegionDamaged;
    }
    KrelFieldStruct* slot = slots + entry.slot_index;
    // An unmarked slot is passed before its ids are compared, which keeps its cost at this one
    // load.
    if (UpdatedMark(slot).load(std::memory_order_relaxed) == 0) continue;
    if (slot->RecordId != entry.record_id || slot->FieldId != entry.field_tag) {
      return kRegionDamaged;
    }
    // Room first, so that a failed append never loses a cleared mark.
    changed->push_back(_IDANDFT{entry.record_id, entry.field_tag});
    clears.Clear(slot);
  }
  return kOk;
}

void RaiseSubscriberCounter(const RegionView& region, int32_t record_id) {
  if (KrelRecordStruct* entry = region.Record(record_id)) {
    // Load and store are separate steps, so two raises at once could lose one: the region mutex
    // keeps writers apart, and the atomic store is for readers without it.
    std::atomic_ref<int16_t> counter(entry->SubscriberCounter);
    counter.store(static_cast<int16_t>(counter.load(std::memory_order_relaxed) + 1),
                  std::memory_order_relaxed);
  }
}

void LowerSubscriberCounter(const RegionView& region, int32_t record_id) {
  if (KrelRecordStruct* entry = region.Record(record_id)) {
    std::atomic_ref<int16_t> counter(entry->SubscriberCounter);
    const int16_t value = counter.load(std::memory_order_relaxed);
    // A count of 1 goes to 0, and a further call leaves it at 0.
    if (value > 0) counter.store(static_cast<int16_t>(value - 1), std::memory_order_relaxed);
  }
}

}  // namespace krel
