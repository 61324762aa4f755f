// The two slot allocators of the region: subscriber slots and field slots.
//
// A claim always searches, fills the slot and then marks it in use; a
// release frees the slot and then zeroes it. The search does not claim.
// These work on any laid-out region (REQUIRES: RegionView::IsConsistent()).
//
// REQUIRES: the caller serialises claims and releases on a bitmap (the
// region mutex between processes): each is a read-modify-write of a bitmap
// word, a counter and a hint.
#pragma once

#include <cstdint>

#include "region/region_geometry.h"

namespace krel {

// The first free slot at or above `hint`, wrapping to the slots below it;
// -1 when none is free. `slot_count` real slots live in slot_count/32 + 1
// words; set bits past the last real slot are never results. A hint
// outside 0..slot_count-1 searches from 0.
int32_t FindFreeSlot(const uint32_t* bitmap, uint32_t slot_count, int32_t hint);

// A free subscriber slot from the header's hint, or -1.
int32_t FindFreeSubscriberSlot(const RegionView& region);
// Marks subscriber slot `index` in use (release false) or free (release
// true), moving the hint and TotalSubscribers. Neither checks the slot's
// current state. REQUIRES: 0 <= index < MaxSubscribers.
void MarkSubscriberSlot(const RegionView& region, int32_t index, bool release);

// Whether subscriber slot `index` is marked in use (its bit clear).
// REQUIRES: 0 <= index < MaxSubscribers.
bool IsSubscriberSlotInUse(const RegionView& region, int32_t index);

// A free field slot from the header's hint, or -1.
int32_t FindFreeFieldSlot(const RegionView& region);
// Marks field slot `index` in use or free, moving the hint and
// TotalRecordFieldPairs. REQUIRES: 0 <= index < S x P.
void MarkFieldSlot(const RegionView& region, int32_t index, bool release);

// The header's counters against its limits, compared as signed 64-bit
// numbers: a counter that a holder killed in the middle of a release left
// below 0 must not read, cast to unsigned, as a full region.
//
// TotalSubscribers has reached MaxSubscribers.
bool SubscriberSlotsExhausted(const KrelSubscriptionHeader& header);
// S x P - TotalRecordFieldPairs: field slots not counted in use (negative
// when the counter is above the slot count).
int64_t UncountedFieldSlots(const KrelSubscriptionHeader& header);

}  // namespace krel
