// Mending what a holder of the region mutex that died in the middle of a
// change leaves behind, where the mend is certain.
//
// A change is a short run of plain stores under the mutex (claim, link,
// count; or unlink, free, zero, count). A holder killed part-way leaves a
// region whose chains are still walkable (CheckRegion in kSafeToWalk mode
// passes) but that holds leftovers which would otherwise stay for good:
// slots claimed that nothing reaches, slots of a subscriber that is gone,
// free slots not yet zeroed, and counters one off. The take-over of an
// abandoned mutex repairs them before anyone walks the region.
//
// What is repaired, in this order:
//   - with `finish_server_removals` (no server is at work on the region):
//     a subscriber slot the server was taking away (in use, State 2 or 4)
//     has its removal finished: every pair on its chain is taken off its
//     record's chains and released, then the slot itself is released and
//     zeroed, keeping its State, as the server's removal ends;
//     without it, whatever belongs to such a slot (its pairs, their
//     place off the record chains, its TotalRecordField, its part in the
//     records' SubscriberCounter) is left to the server that is at work;
//   - a free field slot holding data is zeroed (a release cut short);
//   - a claimed field slot whose subscriber slot is free (its owner gone)
//     is taken out of its record's list or same-field chain and released;
//   - a claimed field slot that no record list or same-field chain reaches
//     (a claim or release cut short) is taken off its subscriber's chain
//     when it is still there, that subscriber's TotalRecordField lowered,
//     and released;
//   - a free subscriber slot holding data is zeroed, keeping a State of 2
//     or 4 (written by the server after its own zeroing); this also drops
//     the link to a chain that a gone owner left behind;
//   - TotalSubscribers and TotalRecordFieldPairs are recounted from the
//     bitmaps, each subscriber's TotalRecordField from its chain, and each
//     record's SubscriberCounter from the distinct subscribers on its list.
// "Released" means what every release does: bit set, then the 28 bytes
// zeroed.
//
// Left alone, because no mend is certain: a claimed slot that a record's
// chains reach but its (live) subscriber's chain does not (an add cut short
// between its two links: it could be finished or undone), and anything
// CheckRegion in kSafeToWalk mode refuses.
//
// Works on any laid-out region (a mapped segment or a plain buffer).
// REQUIRES: CheckRegion(region, RegionCheckMode::kSafeToWalk).ok, and
// nobody else changes the region meanwhile (the caller holds the region
// mutex).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/result_codes.h"
#include "region/region_geometry.h"

namespace krel {

// The kinds of repair, in the order they are made.
enum class RegionRepair : uint8_t {
  kServerRemovalFinished,
  kStaleFreeFieldSlot,
  kOwnerlessFieldSlot,
  kOrphanedFieldSlot,
  kStaleFreeSubscriberSlot,
  kTotalSubscribers,
  kTotalRecordFieldPairs,
  kTotalRecordField,
  kSubscriberCounter,
};
inline constexpr size_t kRegionRepairKinds = 9;

// What one kind of repair does, in words (for trace lines).
const char* DescribeRepair(RegionRepair kind);

struct RegionRepairReport {
  // kOk; kE_OUTOFMEMORY when the scratch memory could not be had, or
  // kRegionDamaged when the record-side chains could not be walked: then
  // nothing was changed.
  ResultCode result = kOk;
  // Per kind: the slots released or zeroed, or the counters corrected.
  std::array<uint32_t, kRegionRepairKinds> repaired{};

  uint32_t count(RegionRepair kind) const { return repaired[static_cast<size_t>(kind)]; }
  bool any() const;
};

// `finish_server_removals`: true only when no server process is at work
// on the region (its server died, or is setting up over the region of one
// that did). A live server goes on with its own removals between its
// holds of the mutex, and must find them as it left them.
RegionRepairReport RepairRegion(const RegionView& region, bool finish_server_removals = false);

}  // namespace krel
