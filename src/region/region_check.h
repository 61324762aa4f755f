// A full consistency check of a laid-out region: both bitmaps against the
// slots and counters, and the three field chains against each other.
//
// Used by tests, and by the library when it takes over a region mutex whose
// holder died: a region that fails the check is not walked again.
//
// What it checks:
//   - the header's limits and section offsets (RegionView::IsConsistent);
//   - the bits past the last slot of each bitmap are set; TotalSubscribers
//     and TotalRecordFieldPairs count the clear bits;
//   - a free subscriber slot is zero apart from State (0, 2 or 4); a slot
//     in use has State 1; a free field slot is all zero;
//   - every offset of every chain is 0 or the start of a claimed field slot;
//     no chain has a cycle; no slot is on two record-side or two subscriber
//     chains;
//   - record lists hold the record's slots in strictly ascending FieldId;
//     same-field chain members have the head's record and field, NextPointer
//     0, and distinct subscribers, each one in use;
//   - a subscriber chain holds only slots with that SubscriberIndex, as many
//     as TotalRecordField, at most MaxRecordFieldPairs;
//   - every claimed slot is reached once from a record and once from a
//     subscriber;
//   - each record's SubscriberCounter equals the number of distinct
//     subscribers holding a pair on it (0 for records without slots).
//
// Cost: one pass over the record table (16 MiB), both bitmaps and all
// slots, plus one byte per field slot and two words per subscriber slot of
// scratch memory.
//
// REQUIRES: nobody changes the region during the check (the caller holds
// the region mutex).
#pragma once

#include <string>

#include "region/region_geometry.h"

namespace krel {

// The kind of the first problem found.
enum class RegionProblem {
  kNone,
  // The header's limits or section offsets do not describe the mapping.
  kHeader,
  // A bitmap's extra bits are cleared.
  kBitmap,
  // A counter disagrees with what it counts.
  kCounter,
  // A free slot holds data.
  kFreeSlotNotZero,
  // A subscriber slot in use is not active.
  kSubscriberState,
  // A chain offset is not the start of a field slot.
  kBadOffset,
  // A chain reaches a slot that is free in the bitmap.
  kFreeSlotLinked,
  // A chain comes back to a slot it already passed.
  kCycle,
  // A slot is on two record-side chains, or on two subscriber chains.
  kTwoChains,
  // A record list is not in strictly ascending FieldId order.
  kOrder,
  // A chain holds a slot that does not belong there.
  kWrongMember,
  // A claimed field slot names a subscriber slot that is free.
  kOwnerGone,
  // A claimed slot is on no record-side chain or on no subscriber chain.
  kUnreachable,
  // The check could not get its scratch memory.
  kNoMemory,
};

struct RegionCheckReport {
  bool ok = true;
  RegionProblem kind = RegionProblem::kNone;
  // The first problem found, in words; empty when ok.
  std::string problem;
  // kSafeToWalk only: the first problem let pass, in words; empty when none.
  std::string tolerated;
};

enum class RegionCheckMode {
  // Every rule above.
  kStrict,
  // What a walk needs: the header, the bitmaps' extra bits, and chains
  // whose every offset is a claimed slot's start, without cycles, in
  // order, each slot on one chain of each kind. Counters that disagree,
  // claimed slots on no chain or whose subscriber slot is free, stale
  // bytes in free slots and slot states are what a holder that died in the
  // middle of a change leaves behind; they are noted in `tolerated` and do
  // not fail the check (region_repair.h mends the ones it can).
  kSafeToWalk,
};

RegionCheckReport CheckRegion(const RegionView& region,
                              RegionCheckMode mode = RegionCheckMode::kStrict);

// Test seam: while set, every check in this process ends at once with
// kNoMemory, as when its scratch memory cannot be had. Read once per check.
void FailRegionChecksForTesting(bool fail);

}  // namespace krel
