// The region validator: a full consistency check of a laid-out region,
// both bitmaps against the slots and counters, and the three field chains
// against each other.
//
// Used by tests, by the library when it takes over a region mutex whose
// holder died or carries on the region of a server that is gone (a region
// that fails the check is not walked again), and by `krelsub check` on a
// running region or a saved image.
//
// Safe on any bytes: nothing is followed before it is checked against the
// region's limits and the size of the buffer, and every walk ends after at
// most one step per slot (CheckRegionImage takes a plain buffer, such as a
// saved file read back or a fuzzer's input).
//
// What it checks:
//   - the header's limits and section offsets (RegionView::IsConsistent),
//     a NUL within CachedLocation, CachedFileSize at least 1024, and both
//     allocator hints inside their slot arrays;
//   - the bits past the last slot of each bitmap are set; TotalSubscribers
//     and TotalRecordFieldPairs count the clear bits;
//   - a free subscriber slot is zero apart from State (0, 2 or 4); a slot
//     in use has State 1 (or 2 or 4 while the server takes it away), a
//     ProcessId, NUL-terminated names, a SubscriberName no other slot in use
//     has (without regard to case), and 0 or 1 in IsCacheOn and
//     NeedToWakeUp; a free field slot is all zero;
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
// the region mutex), or the bytes are a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "region/region_geometry.h"

namespace krel {

// The kind of the first problem found.
enum class RegionProblem {
  kNone,
  // The header's limits or section offsets do not describe the mapping, or
  // a value only set-up writes is out of its range.
  kHeader,
  // An allocator hint lies outside its slot array (a search from it would
  // read past the bitmap).
  kHint,
  // A bitmap's extra bits are cleared.
  kBitmap,
  // A counter disagrees with what it counts.
  kCounter,
  // A free slot holds data.
  kFreeSlotNotZero,
  // A subscriber slot in use is not active.
  kSubscriberState,
  // A subscriber slot the server is taking away (in use, State 2 or 4), or
  // a pair of it already off its record's chains: a removal in progress
  // between two holds of the mutex, or cut short by the server's death.
  kTakenByServer,
  // A subscriber slot in use holds a value its fields never take (a name
  // without its NUL, a name another slot has, a flag other than 0 or 1).
  kSlotContent,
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

// One problem found, and where.
struct RegionFinding {
  RegionProblem kind;
  // false when the mode lets it pass (see RegionCheckMode)
  bool damage;
  // what and where, in words: the slot, record or header field
  std::string text;
};

struct RegionCheckReport {
  bool ok = true;
  RegionProblem kind = RegionProblem::kNone;
  // The first damage found, in words; empty when ok.
  std::string problem;
  // The first problem let pass, in words; empty when none.
  std::string tolerated;
  // Every problem found, in the order found, up to kMaxFindings. A
  // problem that makes a chain unsafe to follow ends the check; the others
  // are noted and the check goes on.
  std::vector<RegionFinding> findings;
  // Problems found past kMaxFindings, not kept.
  uint32_t findings_left_out = 0;
  static constexpr size_t kMaxFindings = 64;
};

enum class RegionCheckMode {
  // Every rule above.
  kStrict,
  // What a walk needs: the header, the bitmaps' extra bits, and chains
  // whose every offset is a claimed slot's start, without cycles, in
  // order, each slot on one chain of each kind. Counters that disagree,
  // claimed slots on no chain or whose subscriber slot is free, stale
  // bytes in free slots and slot states are what a holder that died in the
  // middle of a change leaves behind (as is a removal by the server cut
  // short, and slot contents no walk reads); they are noted in `tolerated`
  // and do not fail the check (region_repair.h mends the ones it can).
  kSafeToWalk,
  // A region in use, checked between two holds of the mutex: every rule,
  // except what the server's removal of subscribers leaves between the
  // slices it goes in (kTakenByServer). A record's SubscriberCounter counts
  // such a subscriber while it holds a pair of the record, on the list or
  // not, in every mode: the server lowers the count only then.
  kLive,
};

RegionCheckReport CheckRegion(const RegionView& region,
                              RegionCheckMode mode = RegionCheckMode::kStrict);

// The same over `size` bytes at `bytes` that claim to be a region (a saved
// image, or any input at all): the header must describe a region that fits
// in them. Reads only; the bytes need no alignment (misaligned ones are
// checked in a copy).
RegionCheckReport CheckRegionImage(const void* bytes, size_t size,
                                   RegionCheckMode mode = RegionCheckMode::kStrict);

// The report in lines of text: "clean", or one line per finding (damage
// first marked "damage:", the rest "noted:").
std::string DescribeReport(const RegionCheckReport& report);

// Test seam: while set, every check in this process ends at once with
// kNoMemory, as when its scratch memory cannot be had. Read once per check.
void FailRegionChecksForTesting(bool fail);

}  // namespace krel
