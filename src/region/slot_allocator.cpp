// Slot search and marking over the region's bitmaps.
//
// The hints move by one on a claim, not to the claimed index plus one; the
// search skips the slots in use between them. After a release the
// subscriber hint never lies above a free subscriber slot, while the field
// hint points at the slot just released, so free field slots may lie below
// it: the search's second pass, over the slots below the hint, finds them.
#include "region/slot_allocator.h"

namespace krel {
namespace {

// The first set bit at or above `first_bit` in words [first_word, end_word)
// whose slot number is below `limit`, or -1. A set bit at or past
// slot_count can only be in the last word; the rest of that word is skipped.
int32_t ScanForFree(const uint32_t* bitmap, uint32_t slot_count, uint32_t first_word,
                    uint32_t first_bit, uint32_t end_word, uint32_t limit) {
  for (uint32_t word = first_word; word < end_word; ++word) {
    uint32_t bits = bitmap[word];
    if (word == first_word) bits &= ~0u << first_bit;
    if (bits == 0) continue;
    const uint32_t candidate = word * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
    if (candidate >= slot_count) return -1;  // the extra bits of the last word
    if (candidate >= limit) return -1;
    return static_cast<int32_t>(candidate);
  }
  return -1;
}

}  // namespace

int32_t FindFreeSlot(const uint32_t* bitmap, uint32_t slot_count, int32_t hint) {
  if (hint < 0 || static_cast<uint32_t>(hint) >= slot_count) hint = 0;
  const uint32_t h = static_cast<uint32_t>(hint);
  const uint32_t words = slot_count / 32 + 1;

  // From the hint up to the end.
  int32_t found = ScanForFree(bitmap, slot_count, h / 32, h % 32, words, slot_count);
  if (found >= 0) return found;
  // Then every slot below the hint.
  if (h == 0) return -1;
  return ScanForFree(bitmap, slot_count, 0, 0, h / 32 + 1, h);
}

int32_t FindFreeSubscriberSlot(const RegionView& region) {
  return FindFreeSlot(region.SubscriberBitmap(), region.SubscriberSlotCount(),
                      region.header()->NextSubscriberIndex);
}

void MarkSubscriberSlot(const RegionView& region, int32_t index, bool release) {
  KrelSubscriptionHeader* h = region.header();
  uint32_t* word = region.SubscriberBitmap() + index / 32;
  const uint32_t mask = 1u << (index % 32);
  if (release) {
    if (index < h->NextSubscriberIndex) h->NextSubscriberIndex = index;
    h->TotalSubscribers -= 1;
    *word = *word | mask;
  } else {
    h->NextSubscriberIndex += 1;
    if (static_cast<uint32_t>(h->NextSubscriberIndex) >= h->MaxSubscribers) {
      h->NextSubscriberIndex = 0;
    }
    h->TotalSubscribers += 1;
    *word = *word & ~mask;
  }
}

bool IsSubscriberSlotInUse(const RegionView& region, int32_t index) {
  const uint32_t word = region.SubscriberBitmap()[index / 32];
  return (word & (1u << (index % 32))) == 0;
}

int32_t FindFreeFieldSlot(const RegionView& region) {
  return FindFreeSlot(region.FieldBitmap(), region.FieldSlotCount(),
                      region.header()->NextFieldIndex);
}

void MarkFieldSlot(const RegionView& region, int32_t index, bool release) {
  KrelSubscriptionHeader* h = region.header();
  uint32_t* word = region.FieldBitmap() + index / 32;
  const uint32_t mask = 1u << (index % 32);
  if (release) {
    h->NextFieldIndex = index;
    h->TotalRecordFieldPairs -= 1;
    *word = *word | mask;
  } else {
    h->NextFieldIndex += 1;
    if (static_cast<uint32_t>(h->NextFieldIndex) >= region.FieldSlotCount()) {
      h->NextFieldIndex = 0;
    }
    h->TotalRecordFieldPairs += 1;
    *word = *word & ~mask;
  }
}

bool SubscriberSlotsExhausted(const KrelSubscriptionHeader& header) {
  return int64_t{header.TotalSubscribers} >= int64_t{header.MaxSubscribers};
}

int64_t UncountedFieldSlots(const KrelSubscriptionHeader& header) {
  return int64_t{header.MaxSubscribers} * header.MaxRecordFieldPairs -
         int64_t{header.TotalRecordFieldPairs};
}

}  // namespace krel
