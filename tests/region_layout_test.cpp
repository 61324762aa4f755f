// The region's byte layout, its size formula and the two slot allocators,
// run on a plain zeroed buffer: the region logic needs no segment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "region/region_geometry.h"
#include "region/region_init.h"
#include "region/region_layout.h"
#include "region/slot_allocator.h"
#include "support/test_env.h"

namespace krel {
namespace {

// A zero-filled block laid out for limits S and P, as a fresh segment is.
class PlainRegion {
 public:
  // The buffer is sized by the same formula under test, so the total size handed to set-up always
  // matches it. The default cached file size of 2048 lies above the 1024 floor and is stored as
  // given.
  PlainRegion(uint32_t s, uint32_t p, const char* location = "/tmp/cache",
              uint32_t cached_file_size = 2048)
      : bytes_(ComputeRegionSize32(s, p), 0) {
    LayOutRegion(bytes_.data(), RegionSettings{s, p, 30, static_cast<uint32_t>(bytes_.size()),
                                               cached_file_size, location, 0x200000});
  }
  // The view borrows bytes_, so it must not outlive the PlainRegion. The vector is never resized,
  // so each call gives a window on the same memory, and a change made through header() shows in a
  // view taken earlier.
  RegionView view() { return RegionView(bytes_.data(), bytes_.size()); }
  KrelSubscriptionHeader* header() { return view().header(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Each offset is the previous one plus the size of its section. Records take 16777552 - 336 =
// 16777216 bytes, 8 for each of 0x200000. The subscriber bitmap has 100/32 + 1 = 4 words (16
// bytes), the subscriber slots take 216 x 100 = 21600, and the field bitmap has 100000/32 + 1 =
// 3126 words (12504 bytes).
TEST(RegionLayout, SizeAndOffsetsForTheReferenceLimits) {
  EXPECT_EQ(ComputeRegionSize32(100, 1000), 19611672u);
  PlainRegion region(100, 1000);
  KrelSubscriptionHeader* h = region.header();
  EXPECT_EQ(h->Version, 2);
  EXPECT_EQ(h->RecordArrayPointer, 336u);
  EXPECT_EQ(h->SubscriberBitsMapPtr, 16777552u);
  EXPECT_EQ(h->SubscriberListPointer, 16777568u);
  EXPECT_EQ(h->FieldBitsMapPointer, 16799168u);
  EXPECT_EQ(h->FieldListPointer, 16811672u);
  EXPECT_EQ(h->TotalReservedMem, 19611672u);
  EXPECT_EQ(h->FieldListPointer + 28u * 100 * 1000, h->TotalReservedMem);
  EXPECT_TRUE(region.view().IsConsistent());
}

// Both divisions by 32 round down. The constant is the 336 bytes before the records, the 16777216
// bytes of records, and 4 bytes for the extra word of each of the two bitmaps.
TEST(RegionLayout, SizeFormulaTable) {
  struct Case {
    uint32_t s, p;
    uint32_t size;
  };
  // 28SP + 216S + 4(SP/32) + 4(S/32) + 16,777,560
  const Case cases[] = {
      {1, 1, 28 + 216 + 0 + 0 + 16777560},
      {32, 1, 28 * 32 + 216 * 32 + 4 * 1 + 4 * 1 + 16777560},
      {64, 10, 28 * 640 + 216 * 64 + 4 * 20 + 4 * 2 + 16777560},
      {100, 1000, 19611672},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeRegionSize32(c.s, c.p), c.size) << c.s << "x" << c.p;
    const RegionGeometry g = ComputeRegionGeometry(c.s, c.p);
    EXPECT_EQ(g.total_size, c.size);
    // The 28ull makes the product 64 bits wide, so the comparison itself cannot wrap.
    EXPECT_EQ(g.field_slots + 28ull * c.s * c.p, g.total_size);
  }
}

// Checks limits whose 32-bit size would wrap to a plausible small number. With 65536 x 2340 the
// field slots alone take 4293918720 bytes, just under 4 GiB; the 216-byte subscriber slots and the
// fixed part push the sum over.
TEST(RegionLayout, LimitsWhoseSizeDoesNotFitAreRecognised) {
  EXPECT_TRUE(RegionSizeFits(100, 1000, 4096));
  EXPECT_FALSE(RegionSizeFits(100000, 100000, 4096));
  // Over 4 GiB.
  EXPECT_FALSE(RegionSizeFits(65536, 2340, 4096));
  EXPECT_FALSE(RegionSizeFits(0xFFFFFFFFu, 1, 4096));
}

// A set bit means a free slot, so a new region starts with every slot free. The word count is
// slots/32 + 1, which gives a whole spare word when the slot count is a multiple of 32.
TEST(RegionLayout, BitmapsAreAllOnesWithTheirExtraWord) {
  PlainRegion region(32, 2);
  RegionView v = region.view();
  // S = 32: two words, the second all extra bits.
  EXPECT_EQ(v.SubscriberBitmap()[0], 0xFFFFFFFFu);
  EXPECT_EQ(v.SubscriberBitmap()[1], 0xFFFFFFFFu);
  // S x P = 64 field slots: three words.
  for (int w = 0; w < 3; ++w) EXPECT_EQ(v.FieldBitmap()[w], 0xFFFFFFFFu);
  EXPECT_EQ(region.header()->TotalSubscribers, 0);
  EXPECT_EQ(region.header()->Key.Microseconds, 0);
}

TEST(RegionLayout, CachedFileSizeHasAFloorOf1024) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1024}, {1023, 1024}, {1024, 1024},
                                                 {5000, 5000}};
  for (auto [given, stored] : cases) {
    PlainRegion region(2, 2, "/x", given);
    EXPECT_EQ(region.header()->CachedFileSize, stored) << given;
  }
}

TEST(RegionLayout, DefaultCacheFolder) {
  struct Case {
    const char* group_folder;  // nullptr: not set
    const char* location;      // given to set-up
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/talven", nullptr, "/srv/talven/Subscriptions/Cache"},
      {"/srv/talven", "", "/srv/talven/Subscriptions/Cache"},
      {nullptr, nullptr, "/Subscriptions/Cache"},
      {"/srv/talven", "/var/cache/krel", "/var/cache/krel"},
  };
  for (const Case& c : cases) {
    // Must come before the region, because set-up works out the default folder while PlainRegion
    // is being constructed.
    test::ScopedEnv env("TALVEN_GROUP_FOLDER_NAME", c.group_folder);
    PlainRegion region(2, 2, c.location);
    EXPECT_EQ(std::string(region.header()->CachedLocation), c.expected);
  }
}

TEST(RegionLayout, DefaultCacheFolderThatDoesNotFitIsRefusedNotCut) {
  char dst[kCachedLocationSize];
  // Filled with a non-zero byte so that the empty string found after the refusal must have been
  // written by the call.
  std::memset(dst, 'x', sizeof dst);
  // 240 + 20 characters of suffix + NUL = 261 bytes: one too many.
  const std::string folder(240, 'f');
  test::ScopedEnv env("TALVEN_GROUP_FOLDER_NAME", folder.c_str());
  EXPECT_FALSE(DefaultCacheFolder(dst));
  EXPECT_EQ(dst[0], '\0');

  const std::string fits(239, 'f');
  test::ScopedEnv env2("TALVEN_GROUP_FOLDER_NAME", fits.c_str());
  ASSERT_TRUE(DefaultCacheFolder(dst));
  // 239 + 20 = 259 characters, which with the NUL fill all 260 bytes.
  EXPECT_EQ(std::strlen(dst), 259u);
}

// With S = 4 and P = 2 the valid subscriber indices are 0 to 3 and the field indices 0 to 7. The
// record limit of 0x200000 does not depend on S or P.
TEST(RegionLayout, ViewRefusesIndicesOutsideTheLimits) {
  PlainRegion region(4, 2);
  RegionView v = region.view();
  EXPECT_NE(v.Record(0), nullptr);
  EXPECT_NE(v.Record(0x1FFFFF), nullptr);
  EXPECT_EQ(v.Record(0x200000), nullptr);
  EXPECT_EQ(v.Record(-1), nullptr);
  EXPECT_NE(v.SubscriberSlot(3), nullptr);
  EXPECT_EQ(v.SubscriberSlot(4), nullptr);
  EXPECT_EQ(v.SubscriberSlot(-1), nullptr);
  EXPECT_EQ(v.FieldSlot(8), nullptr);
  // Based offsets: 0, inside a slot, past the end.
  const BasedOffset first = v.FieldOffset(0);
  EXPECT_EQ(v.FieldAt(0), nullptr);
  EXPECT_EQ(v.FieldAt(first), v.FieldSlot(0));
  // Field slots are 28 bytes apart, so only multiples of 28 from the first slot are accepted. Slot
  // 7 starts at first + 196, and first + 224 is one past the end.
  EXPECT_EQ(v.FieldAt(first + 4), nullptr);
  EXPECT_EQ(v.FieldAt(first + 28 * 8), nullptr);
  EXPECT_EQ(v.FieldIndexOf(first + 28 * 7), 7);
}

TEST(RegionLayout, InconsistentHeaderIsRejected) {
  PlainRegion region(4, 2);
  RegionView v = region.view();
  ASSERT_TRUE(v.IsConsistent());
  // A mapping shorter than the header says.
  EXPECT_FALSE(RegionView(v.base(), v.header()->TotalReservedMem - 1).IsConsistent());
  // Section pointers that do not follow from the limits.
  region.header()->FieldListPointer += 4;
  EXPECT_FALSE(v.IsConsistent());
  // Put back so that the next check fails because of MaxSubscribers alone.
  region.header()->FieldListPointer -= 4;
  region.header()->MaxSubscribers = 1000;
  EXPECT_FALSE(v.IsConsistent());
}

// Claiming takes two steps: the find call gives an index, and marking it with false clears its
// bit, counts it and moves the hint. Marking with true releases it.
TEST(SlotAllocator, ClaimingEverySubscriberSlotInTurn) {
  PlainRegion region(5, 1);
  RegionView v = region.view();
  for (int32_t expected = 0; expected < 5; ++expected) {
    const int32_t index = FindFreeSubscriberSlot(v);
    ASSERT_EQ(index, expected);
    MarkSubscriberSlot(v, index, false);
  }
  // After the last slot, 4, the hint is back at 0 and not 5, so it stays a valid index.
  EXPECT_EQ(region.header()->NextSubscriberIndex, 0);
  EXPECT_EQ(region.header()->TotalSubscribers, 5);
  EXPECT_EQ(FindFreeSubscriberSlot(v), -1);
}

// Releasing a subscriber slot only ever lowers the hint: 7 leaves it at 2, 1 moves it to 1. The
// next search then gives 1 although 7 is free too.
TEST(SlotAllocator, SubscriberHintOnRelease) {
  PlainRegion region(10, 1);
  RegionView v = region.view();
  for (int i = 0; i < 10; ++i) MarkSubscriberSlot(v, FindFreeSubscriberSlot(v), false);
  // Set by hand, since a hint of 0 could not be lowered by any release.
  region.header()->NextSubscriberIndex = 2;
  MarkSubscriberSlot(v, 7, true);
  EXPECT_EQ(region.header()->NextSubscriberIndex, 2);
  MarkSubscriberSlot(v, 1, true);
  EXPECT_EQ(region.header()->NextSubscriberIndex, 1);
  EXPECT_EQ(region.header()->TotalSubscribers, 8);
  EXPECT_EQ(FindFreeSubscriberSlot(v), 1);
}

// Unlike the subscriber hint, the field hint moves to the slot just released even when that is
// higher, so the slot released last is reused first.
TEST(SlotAllocator, FieldSlotsReleasedThreeThenFiveComeBackFiveThenThree) {
  PlainRegion region(2, 4);  // 8 field slots
  RegionView v = region.view();
  for (int i = 0; i < 8; ++i) MarkFieldSlot(v, FindFreeFieldSlot(v), false);
  ASSERT_EQ(FindFreeFieldSlot(v), -1);
  MarkFieldSlot(v, 3, true);
  MarkFieldSlot(v, 5, true);
  EXPECT_EQ(region.header()->NextFieldIndex, 5);
  int32_t first = FindFreeFieldSlot(v);
  EXPECT_EQ(first, 5);
  MarkFieldSlot(v, first, false);
  int32_t second = FindFreeFieldSlot(v);
  EXPECT_EQ(second, 3);
  MarkFieldSlot(v, second, false);
  EXPECT_EQ(region.header()->TotalRecordFieldPairs, 8);
}

TEST(SlotAllocator, SearchSequences) {
  // Each case: a bitmap of `slots` real slots, the free ones listed, a
  // hint, and the search's answer.
  struct Case {
    uint32_t slots;
    std::vector<uint32_t> free_slots;
    // The search starts at this slot and includes it, as the row with hint 63 and free slot 63
    // shows.
    int32_t hint;
    int32_t expected;
  };
  const Case cases[] = {
      {32, {}, 0, -1},               // word 1 holds only extra bits
      {32, {31}, 0, 31},
      {32, {0}, 5, 0},               // wraps to the slots below the hint
      {64, {3, 40}, 10, 40},
      {64, {3, 40}, 41, 3},
      {64, {63}, 63, 63},
      {70, {2}, 69, 2},              // extra bits of the last word skipped
      {100, {99}, 99, 99},
      {100, {}, 50, -1},
      {10, {4}, 4, 4},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> bitmap(c.slots / 32 + 1, 0);
    // The extra bits past the last real slot are set, as set-up leaves them.
    for (uint32_t bit = c.slots; bit < bitmap.size() * 32; ++bit) {
      // For 70 slots there are three words, and bits 70 to 95 are set here. A search from 69 meets
      // them before it wraps to slot 2, and must not return one of them.
      bitmap[bit / 32] |= 1u << (bit % 32);
    }
    for (uint32_t slot : c.free_slots) bitmap[slot / 32] |= 1u << (slot % 32);
    EXPECT_EQ(FindFreeSlot(bitmap.data(), c.slots, c.hint), c.expected)
        << c.slots << " slots, hint " << c.hint;
  }
}

}  // namespace
}  // namespace krel
