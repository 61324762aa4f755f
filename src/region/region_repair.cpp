// The repair of a region taken over from a holder that died mid-change.
//
// First a survey that writes nothing: which claimed field slots the record
// lists and same-field chains reach. Only when every one of those chains
// could be walked are the repairs made. Each unlink goes through the same
// checked steps as a live removal (field_chains.h), so a walk that meets
// something unexpected leaves that slot as it was.
#include "region/region_repair.h"

#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "region/field_chains.h"
#include "region/slot_allocator.h"
#include "region/subscriber_slot.h"

namespace krel {
namespace {

// Byte range of a subscriber slot's State, the one field a free slot may
// hold (2 or 4 after the server released it).
constexpr size_t kStateOffset = offsetof(KrelSubscriberStruct, State);
constexpr size_t kStateEnd = kStateOffset + sizeof(int16_t);

bool BitIsSet(const uint32_t* bitmap, uint32_t bit) {
  return (bitmap[bit / 32] >> (bit % 32) & 1u) != 0;
}

bool AllZero(const void* bytes, size_t length) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    if (at[i] != 0) return false;
  }
  return true;
}

// The clear bits among the first `count` bits of a bitmap: the slots in use.
uint32_t CountInUse(const uint32_t* bitmap, uint32_t count) {
  uint32_t in_use = 0;
  for (uint32_t word = 0; word < count / 32; ++word) {
    in_use += static_cast<uint32_t>(__builtin_popcount(~bitmap[word]));
  }
  if (const uint32_t rest = count % 32; rest != 0) {
    in_use += static_cast<uint32_t>(__builtin_popcount(~bitmap[count / 32] & ((1u << rest) - 1)));
  }
  return in_use;
}

class Repairer {
 public:
  Repairer(const RegionView& region, bool finish_server_removals)
      : region_(region), finish_server_removals_(finish_server_removals) {}

  RegionRepairReport Run() {
    if (!region_.IsConsistent()) return Refused(kRegionDamaged);
    try {
      on_record_side_.assign(region_.FieldSlotCount(), 0);
      holder_stamp_.assign(region_.SubscriberSlotCount(), -1);
      taken_.assign(region_.SubscriberSlotCount(), 0);
    } catch (const std::bad_alloc&) {
      return Refused(kE_OUTOFMEMORY);
    }
    if (!MarkRecordSide()) return Refused(kRegionDamaged);
    // First, so that what the removals leave is mended by the steps below;
    // or, with a server at work, what it is taking away is left to it.
    try {
      if (finish_server_removals_) {
        FinishServerRemovals();
      } else if (!NoteRemovalsInProgress()) {
        return Refused(kRegionDamaged);
      }
    } catch (const std::bad_alloc&) {
      // Whole removals only: what was finished stays finished, and the
      // next taker checks again.
      return Refused(kE_OUTOFMEMORY);
    }
    // Stale free slots first, so that the slots released below, zeroed by
    // their release, are not counted again.
    ZeroStaleFreeFieldSlots();
    ReleaseUnownedAndUnreachedSlots();
    ZeroStaleFreeSubscriberSlots();
    // Counters last, over what the releases left.
    RecountTotals();
    RecountSubscriberChains();
    RecountRecordHolders();
    return report_;
  }

 private:
  RegionRepairReport Refused(ResultCode why) {
    report_ = RegionRepairReport{};
    report_.result = why;
    return report_;
  }

  void Note(RegionRepair kind) { ++report_.repaired[static_cast<size_t>(kind)]; }

  uint32_t IndexOf(const KrelFieldStruct* slot) const {
    return static_cast<uint32_t>(slot - region_.FieldSlot(0));
  }
  bool FieldInUse(uint32_t j) const { return !BitIsSet(region_.FieldBitmap(), j); }
  bool SubscriberInUse(int32_t s) const {
    return region_.SubscriberSlot(s) != nullptr &&
           !BitIsSet(region_.SubscriberBitmap(), static_cast<uint32_t>(s));
  }
  bool SubscriberFree(int32_t s) const {
    return region_.SubscriberSlot(s) != nullptr &&
           BitIsSet(region_.SubscriberBitmap(), static_cast<uint32_t>(s));
  }

  // Every member of every record list and same-field chain of record `r`,
  // in order; false when a chain could not be walked to its end.
  template <typename Visit>
  bool VisitRecordSide(int32_t r, Visit visit) {
    ResultCode inner = kOk;
    const ResultCode walked =
        VisitRecordList(region_, region_.Record(r)->FirstFieldEntry, [&](KrelFieldStruct* head) {
          inner = VisitSameFieldChain(region_, head, [&](KrelFieldStruct* member) {
            visit(member);
            return true;
          });
          return inner == kOk;
        });
    return walked == kOk && inner == kOk;
  }

  bool MarkRecordSide() {
    return VisitRecordsInUse(region_, [&](int32_t r) {
      return VisitRecordSide(
          r, [&](KrelFieldStruct* member) { on_record_side_[IndexOf(member)] = 1; });
    });
  }

  // The server takes a slot first (State 2 or 4, still in use), then takes
  // its pairs off their record chains, then off the slot's own chain, and
  // frees the slot last; it may have died anywhere in between. What is on
  // the slot's chain goes here; a pair already off the chain, or never on
  // it, is ownerless once the slot is free and goes in the next step.
  void FinishServerRemovals() {
    for (uint32_t i = 0; i < region_.SubscriberSlotCount(); ++i) {
      const auto index = static_cast<int32_t>(i);
      KrelSubscriberStruct* slot = region_.SubscriberSlot(index);
      if (slot == nullptr || !SubscriberInUse(index)) continue;
      // Only this holder of the mutex writes it.
      const int16_t state = slot->State;
      if (state != kSlotSweptByServer && state != kSlotInvalidated) continue;
      std::vector<int32_t> pairs;
      const ResultCode walked =
          VisitSubscriberChain(region_, slot->FirstFieldEntry, [&](KrelFieldStruct* member) {
            pairs.push_back(static_cast<int32_t>(IndexOf(member)));
            return true;
          });
      // A chain that cannot be walked keeps the slot, as the server does.
      if (walked != kOk) continue;
      bool unlinked = true;
      for (const int32_t j : pairs) {
        const KrelFieldStruct* pair = region_.FieldSlot(j);
        if (on_record_side_[static_cast<size_t>(j)] != 0 &&
            UnlinkFromRecordList(region_, pair->RecordId, j) != kOk) {
          unlinked = false;
          break;
        }
        on_record_side_[static_cast<size_t>(j)] = 0;
      }
      if (!unlinked) continue;
      for (const int32_t j : pairs) Release(j);
      MarkSubscriberSlot(region_, index, true);
      ClearSubscriberSlot(slot, state);
      Note(RegionRepair::kServerRemovalFinished);
    }
  }

  // Subscribers the server is taking away, and the records their chains
  // still hold pairs on: the server lowers a record's count when the last
  // such pair leaves the chain, so until then each counts as a holder.
  // False when such a chain cannot be walked.
  bool NoteRemovalsInProgress() {
    for (uint32_t i = 0; i < region_.SubscriberSlotCount(); ++i) {
      const auto index = static_cast<int32_t>(i);
      const KrelSubscriberStruct* slot = region_.SubscriberSlot(index);
      if (!SubscriberInUse(index) ||
          (slot->State != kSlotSweptByServer && slot->State != kSlotInvalidated)) {
        continue;
      }
      taken_[i] = 1;
      const ResultCode walked =
          VisitSubscriberChain(region_, slot->FirstFieldEntry, [&](KrelFieldStruct* member) {
            taken_pairs_on_[member->RecordId].push_back(index);
            return true;
          });
      if (walked != kOk) return false;
    }
    return true;
  }

  bool IsTaken(int32_t s) const {
    return s >= 0 && static_cast<size_t>(s) < taken_.size() && taken_[static_cast<size_t>(s)] != 0;
  }

  void ZeroStaleFreeFieldSlots() {
    for (uint32_t j = 0; j < region_.FieldSlotCount(); ++j) {
      const auto index = static_cast<int32_t>(j);
      if (FieldInUse(j) || AllZero(region_.FieldSlot(index), sizeof(KrelFieldStruct))) continue;
      ZeroFieldSlot(region_, index);
      Note(RegionRepair::kStaleFreeFieldSlot);
    }
  }

  void Release(int32_t index) {
    MarkFieldSlot(region_, index, true);
    ZeroFieldSlot(region_, index);
  }

  void ReleaseUnownedAndUnreachedSlots() {
    for (uint32_t j = 0; j < region_.FieldSlotCount(); ++j) {
      if (!FieldInUse(j)) continue;
      const auto index = static_cast<int32_t>(j);
      const KrelFieldStruct* slot = region_.FieldSlot(index);
      const int32_t owner = slot->SubscriberIndex;
      // Off its record's chains on purpose: the server is releasing it.
      if (IsTaken(owner)) continue;
      if (SubscriberFree(owner)) {
        // Its owner's slot was released without it. The owner's chain is
        // not followed: a free slot's links are not trusted (they go when
        // that slot is zeroed below).
        if (on_record_side_[j] != 0 &&
            UnlinkFromRecordList(region_, slot->RecordId, index) != kOk) {
          continue;
        }
        Release(index);
        Note(RegionRepair::kOwnerlessFieldSlot);
      } else if (on_record_side_[j] == 0) {
        // Claimed but never linked to its record, or unlinked from it by a
        // removal cut short: when its subscriber's chain still holds it,
        // the removal is finished there too.
        if (SubscriberInUse(owner)) {
          bool on_chain = false;
          if (FindInSubscriberChain(region_, index, &on_chain) != kOk) continue;
          if (on_chain) {
            if (UnlinkFromSubscriberChain(region_, index) != kOk) continue;
            DecrementSubscriberRecordFields(region_, owner);
          }
        }
        Release(index);
        Note(RegionRepair::kOrphanedFieldSlot);
      }
    }
  }

  void ZeroStaleFreeSubscriberSlots() {
    for (uint32_t i = 0; i < region_.SubscriberSlotCount(); ++i) {
      const auto index = static_cast<int32_t>(i);
      if (SubscriberInUse(index)) continue;
      KrelSubscriberStruct* slot = region_.SubscriberSlot(index);
      auto* bytes = reinterpret_cast<uint8_t*>(slot);
      const bool released_state = slot->State == kSlotFree || slot->State == kSlotSweptByServer ||
                                  slot->State == kSlotInvalidated;
      if (released_state && AllZero(bytes, kStateOffset) &&
          AllZero(bytes + kStateEnd, sizeof(KrelSubscriberStruct) - kStateEnd)) {
        continue;
      }
      const int16_t state = released_state ? slot->State : kSlotFree;
      std::memset(static_cast<void*>(slot), 0, sizeof(KrelSubscriberStruct));
      slot->State = state;
      Note(RegionRepair::kStaleFreeSubscriberSlot);
    }
  }

  void RecountTotals() {
    KrelSubscriptionHeader* h = region_.header();
    const auto subscribers =
        static_cast<int32_t>(CountInUse(region_.SubscriberBitmap(), region_.SubscriberSlotCount()));
    if (h->TotalSubscribers != subscribers) {
      h->TotalSubscribers = subscribers;
      Note(RegionRepair::kTotalSubscribers);
    }
    const auto pairs =
        static_cast<int32_t>(CountInUse(region_.FieldBitmap(), region_.FieldSlotCount()));
    if (h->TotalRecordFieldPairs != pairs) {
      h->TotalRecordFieldPairs = pairs;
      Note(RegionRepair::kTotalRecordFieldPairs);
    }
  }

  void RecountSubscriberChains() {
    for (uint32_t i = 0; i < region_.SubscriberSlotCount(); ++i) {
      const auto index = static_cast<int32_t>(i);
      if (!SubscriberInUse(index) || IsTaken(index)) continue;
      KrelSubscriberStruct* subscriber = region_.SubscriberSlot(index);
      int32_t length = 0;
      const ResultCode walked =
          VisitSubscriberChain(region_, subscriber->FirstFieldEntry, [&](KrelFieldStruct*) {
            ++length;
            return true;
          });
      if (walked != kOk || subscriber->TotalRecordField == length) continue;
      subscriber->TotalRecordField = length;
      Note(RegionRepair::kTotalRecordField);
    }
  }

  void RecountRecordHolders() {
    VisitRecordsInUse(region_, [&](int32_t r) {
      int32_t holders = 0;
      const bool walked = VisitRecordSide(r, [&](KrelFieldStruct* member) {
        const int32_t s = member->SubscriberIndex;
        if (!SubscriberInUse(s) || holder_stamp_[static_cast<size_t>(s)] == r) return;
        holder_stamp_[static_cast<size_t>(s)] = r;
        ++holders;
      });
      if (!walked) return true;
      if (const auto taken = taken_pairs_on_.find(r); taken != taken_pairs_on_.end()) {
        for (const int32_t s : taken->second) {
          if (holder_stamp_[static_cast<size_t>(s)] == r) continue;
          holder_stamp_[static_cast<size_t>(s)] = r;
          ++holders;
        }
      }
      const auto counted = static_cast<int16_t>(holders > INT16_MAX ? INT16_MAX : holders);
      // The server reads the counter without the mutex.
      std::atomic_ref<int16_t> counter(region_.Record(r)->SubscriberCounter);
      if (counter.load(std::memory_order_relaxed) != counted) {
        counter.store(counted, std::memory_order_relaxed);
        Note(RegionRepair::kSubscriberCounter);
      }
      return true;
    });
  }

  const RegionView& region_;
  const bool finish_server_removals_;
  RegionRepairReport report_;
  // Per field slot: 1 when a record list or same-field chain reaches it.
  std::vector<uint8_t> on_record_side_;
  // Per subscriber: the last record on which it was counted as a holder.
  std::vector<int32_t> holder_stamp_;
  // Per subscriber: 1 when the server is taking it away (and is at work).
  std::vector<uint8_t> taken_;
  // Per record: the subscribers being taken away whose chains hold a pair
  // of it (once per pair).
  std::unordered_map<int32_t, std::vector<int32_t>> taken_pairs_on_;
};

}  // namespace

const char* DescribeRepair(RegionRepair kind) {
  switch (kind) {
    case RegionRepair::kServerRemovalFinished:
      return "subscribers the server was taking away when it died released";
    case RegionRepair::kStaleFreeFieldSlot:
      return "free field slots that held data zeroed";
    case RegionRepair::kOwnerlessFieldSlot:
      return "field slots of subscribers that are gone unlinked and released";
    case RegionRepair::kOrphanedFieldSlot:
      return "field slots that no record list reached released";
    case RegionRepair::kStaleFreeSubscriberSlot:
      return "free subscriber slots that held data zeroed";
    case RegionRepair::kTotalSubscribers:
      return "TotalSubscribers recounted from the subscriber bitmap";
    case RegionRepair::kTotalRecordFieldPairs:
      return "TotalRecordFieldPairs recounted from the field bitmap";
    case RegionRepair::kTotalRecordField:
      return "subscribers' TotalRecordField recounted from their chains";
    case RegionRepair::kSubscriberCounter:
      return "records' SubscriberCounter recounted from their lists";
  }
  return "unknown repair";
}

bool RegionRepairReport::any() const {
  for (uint32_t n : repaired) {
    if (n != 0) return true;
  }
  return false;
}

RegionRepairReport RepairRegion(const RegionView& region, bool finish_server_removals) {
  Repairer repairer(region, finish_server_removals);
  return repairer.Run();
}

}  // namespace krel
