// The region's transactions on many pairs, on a laid-out region in a plain
// buffer: a subscriber's whole release in slices, the collect's taking of
// marks, and the update walk's marking, each checked with the region
// checker and against what the other subscribers must keep.
#include "region/pair_transactions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result_codes.h"
#include "region/collect_hints.h"
#include "region/region_check.h"
#include "region/region_repair.h"
#include "subscriber/KrelField.h"
#include "support/plain_region.h"

namespace krel {
namespace {

using test::PlainRegion;
using test::SubscriberCounts;
using Pair = std::pair<int32_t, int32_t>;  // (record id, field tag)

constexpr uint32_t kSubscribers = 4;
constexpr uint32_t kPairsEach = 300;

// Four active subscribers and the pairs they hold, added as subscriptions
// add them (with their record counts).
class Holdings {
 public:
  Holdings() : region(kSubscribers, kPairsEach), counts(region.view()) {
    for (uint32_t i = 0; i < kSubscribers; ++i) region.ActivateSubscriber(static_cast<int32_t>(i));
  }

  RegionView view() const { return region.view(); }

  void Add(int32_t sub, int32_t record, int32_t tag, int16_t mask = 0) {
    auto field = std::make_unique<KrelField>(view(), tag, sub, shm, mask, true);
    ASSERT_EQ(field->AddToRecordArray(record), 0u) << sub << " " << record << " " << tag;
    counts.Gained(sub, record);
    held[sub].emplace(record, tag);
    slot_of[{sub, {record, tag}}] = field->GetFieldIndex();
    // The transactions release slots without their objects.
    field->SetOwnsSlot(false);
    fields.push_back(std::move(field));
  }

  // The pairs `sub`'s chain holds, from the region.
  std::set<Pair> ChainOf(int32_t sub) const {
    std::set<Pair> pairs;
    VisitSubscriberChain(view(), view().SubscriberSlot(sub)->FirstFieldEntry,
                         [&](const KrelFieldStruct* slot) {
                           pairs.emplace(slot->RecordId, slot->FieldId);
                           return true;
                         });
    return pairs;
  }

  std::vector<CollectEntry> PlanOf(int32_t sub, const std::vector<Pair>& order) const {
    std::vector<CollectEntry> plan;
    for (const Pair& p : order) plan.push_back({p.first, p.second, slot_of.at({sub, p})});
    return plan;
  }

  void Mark(int32_t sub, Pair pair) {
    view().FieldSlot(slot_of.at({sub, pair}))->Updated = 1;
  }
  bool Marked(int32_t sub, Pair pair) const {
    return view().FieldSlot(slot_of.at({sub, pair}))->Updated != 0;
  }

  PlainRegion region;
  SubscriberCounts counts;
  SharedMemory shm;
  std::vector<std::unique_ptr<KrelField>> fields;
  std::map<int32_t, std::set<Pair>> held;
  std::map<std::pair<int32_t, Pair>, int32_t> slot_of;
};

void ExpectSound(const RegionView& region, const char* when) {
  const RegionCheckReport report = CheckRegion(region);
  EXPECT_TRUE(report.ok) << when << ": " << report.problem;
}

// Every layout a subscriber's pairs can have among the others': alone on
// its records, heads of chains others hang in, in the middle of chains,
// many fields of one record between another's, released in slices of
// every size. After every slice the region is sound (counters included),
// and at the end the others hold exactly what they held.
TEST(SubscriberPairRelease, EverySliceLeavesASoundRegionAndTheOthersUntouched) {
  struct Case {
    const char* what;
    // (subscriber, record, tag) in the order they are added
    std::vector<std::tuple<int32_t, int32_t, int32_t>> adds;
    int32_t released;
    uint32_t slice;
  };
  std::vector<std::tuple<int32_t, int32_t, int32_t>> many;
  for (int32_t tag = 0; tag < 120; ++tag) {
    many.emplace_back(tag % 2, 5, tag);       // one record, fields interleaved
    many.emplace_back(2, 5, tag);             // a third holds every one
  }
  const Case cases[] = {
      {"alone on its records", {{1, 1, 1}, {1, 1, 2}, {1, 2, 7}, {1, 3, 9}}, 1, 1},
      {"heads of chains the others hang in",
       {{0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {0, 4, 3}, {1, 4, 3}},
       0,
       2},
      {"in the middle of chains",
       {{0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 6, 2}, {1, 6, 2}, {2, 6, 2}},
       1,
       1},
      {"last in chains", {{0, 8, 1}, {2, 8, 1}, {1, 8, 1}}, 1, 100},
      {"many fields of one record, slice 7", many, 0, 7},
      {"many fields of one record, one slice", many, 1, 1000},
      {"nothing held", {{0, 1, 1}}, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Holdings h;
    for (const auto& [sub, record, tag] : c.adds) h.Add(sub, record, tag);
    ExpectSound(h.view(), "before");
    std::map<int32_t, std::set<Pair>> others;
    for (int32_t sub = 0; sub < static_cast<int32_t>(kSubscribers); ++sub) {
      if (sub != c.released) others[sub] = h.ChainOf(sub);
    }
    const int32_t total_before = h.view().header()->TotalRecordFieldPairs;
    SubscriberPairRelease release;
    ASSERT_EQ(release.Begin(h.view(), c.released), kOk);
    int slices = 0;
    while (!release.done()) {
      ASSERT_EQ(release.Continue(h.view(), c.slice), kOk);
      ExpectSound(h.view(), "after a slice");
      ASSERT_LT(++slices, 1000) << "the release does not end";
    }
    const size_t released = h.held[c.released].size();
    EXPECT_EQ(release.released(), released);
    EXPECT_EQ(slices, static_cast<int>((released + c.slice - 1) / c.slice));
    const KrelSubscriberStruct* slot = h.view().SubscriberSlot(c.released);
    EXPECT_EQ(slot->FirstFieldEntry, 0u);
    EXPECT_EQ(slot->TotalRecordField, 0);
    EXPECT_EQ(h.view().header()->TotalRecordFieldPairs,
              total_before - static_cast<int32_t>(released));
    for (const auto& [sub, pairs] : others) EXPECT_EQ(h.ChainOf(sub), pairs) << "subscriber " << sub;
  }
}

// The newest pairs go first, so a slice frees the subscriber's most recent
// claims and leaves the older ones linked.
TEST(SubscriberPairRelease, PairsGoNewestFirst) {
  Holdings h;
  for (int32_t tag = 1; tag <= 5; ++tag) h.Add(0, 2, tag);
  SubscriberPairRelease release;
  ASSERT_EQ(release.Begin(h.view(), 0), kOk);
  ASSERT_EQ(release.Continue(h.view(), 2), kOk);
  EXPECT_EQ(h.ChainOf(0), (std::set<Pair>{{2, 1}, {2, 2}, {2, 3}}));
  // The record is still held: its count stays until the last pair goes.
  EXPECT_EQ(h.view().Record(2)->SubscriberCounter, 1);
  ASSERT_EQ(release.Continue(h.view(), 10), kOk);
  EXPECT_TRUE(release.done());
  EXPECT_EQ(h.view().Record(2)->SubscriberCounter, 0);
  EXPECT_EQ(h.view().Record(2)->FirstFieldEntry, 0u);
}

// A damaged chain stops the release where the damage is: what was released
// stays released, the rest untouched, and the region is not written past it.
TEST(SubscriberPairRelease, ADamagedChainStopsItWithoutWritingPastTheDamage) {
  Holdings h;
  for (int32_t tag = 1; tag <= 4; ++tag) h.Add(0, 3, tag);
  // Subscriber 0's chain: tag 4, 3, 2, 1. Tag 3's link points inside a slot.
  KrelFieldStruct* third = h.view().FieldSlot(h.slot_of.at({0, {3, 3}}));
  third->SubNextPointer = h.view().FieldOffset(0) + 4;
  SubscriberPairRelease release;
  EXPECT_EQ(release.Begin(h.view(), 0), kRegionDamaged) << "the counting walk meets it first";
  third->SubNextPointer = h.view().FieldOffset(h.slot_of.at({0, {3, 2}}));
  ASSERT_EQ(release.Begin(h.view(), 0), kOk);
  third->SubNextPointer = h.view().FieldOffset(0) + 4;
  const std::vector<uint8_t> before = h.region.Snapshot();
  ASSERT_EQ(release.Continue(h.view(), 1), kOk);  // tag 4 goes
  const std::vector<uint8_t> after_one = h.region.Snapshot();
  EXPECT_FALSE(h.region.Matches(before));
  EXPECT_EQ(release.Continue(h.view(), 10), kRegionDamaged);
  EXPECT_TRUE(h.region.Matches(after_one)) << "tag 3 went although its link is damaged";
}

// The record table entries of every record the adds touch, and every
// field slot, as bytes: what two ways of releasing must leave alike.
std::vector<uint8_t> ChainsAndCounts(const Holdings& h) {
  std::vector<uint8_t> bytes;
  const RegionView v = h.view();
  for (uint32_t i = 0; i < v.FieldSlotCount(); ++i) {
    const auto* slot = reinterpret_cast<const uint8_t*>(v.FieldSlot(static_cast<int32_t>(i)));
    bytes.insert(bytes.end(), slot, slot + sizeof(KrelFieldStruct));
  }
  for (int32_t record = 0; record < 16; ++record) {
    const auto* entry = reinterpret_cast<const uint8_t*>(v.Record(record));
    bytes.insert(bytes.end(), entry, entry + sizeof(KrelRecordStruct));
  }
  for (uint32_t i = 0; i < kSubscribers; ++i) {
    const KrelSubscriberStruct* sub = v.SubscriberSlot(static_cast<int32_t>(i));
    const auto* first = reinterpret_cast<const uint8_t*>(&sub->FirstFieldEntry);
    bytes.insert(bytes.end(), first, first + sizeof sub->FirstFieldEntry);
    const auto* total = reinterpret_cast<const uint8_t*>(&sub->TotalRecordField);
    bytes.insert(bytes.end(), total, total + sizeof sub->TotalRecordField);
  }
  return bytes;
}

// The walk after a holder's death takes the region as it is between two
// slices (a removal cut short is tolerated there, and repaired).
void ExpectWalkable(const RegionView& region, const char* when) {
  const RegionCheckReport report = CheckRegion(region, RegionCheckMode::kSafeToWalk);
  EXPECT_TRUE(report.ok) << when << ": " << report.problem;
}

// What the sweep does with several subscribers: their record side
// together, in slices of `slice`, then each one's own chain and slots.
void ReleaseTogether(const RegionView& region, const std::vector<int32_t>& swept,
                     uint32_t slice) {
  SweptRecordSide record_side(region, swept);
  int slices = 0;
  while (!record_side.done()) {
    ASSERT_EQ(record_side.Continue(region, slice), kOk);
    ExpectWalkable(region, "after a slice of the record side");
    ASSERT_LT(++slices, 100000) << "the record side does not end";
  }
  for (const int32_t sub : swept) {
    SubscriberPairRelease release;
    ASSERT_EQ(release.Begin(region, sub, /*record_side_done=*/true), kOk);
    while (!release.done()) {
      ASSERT_EQ(release.Continue(region, slice), kOk);
      ExpectWalkable(region, "after a slice of a subscriber's own");
    }
  }
}

// Random holdings of four subscribers over a few records and fields, most
// pairs shared, and a random set of them released together in slices of
// random size: between slices the region can be walked after a death; at
// the end it is sound, the others hold what they held, and the chains,
// record entries and counts are byte for byte what releasing the same
// subscribers one at a time leaves.
TEST(SweptRecordSide, ReleasesSeveralAtOnceAsOneAtATimeWould) {
  std::mt19937 random(20261224);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::tuple<int32_t, int32_t, int32_t>> adds;
    std::set<std::tuple<int32_t, int32_t, int32_t>> seen;
    const int count = 1 + static_cast<int>(random() % 120);
    for (int i = 0; i < count; ++i) {
      const auto add = std::make_tuple(static_cast<int32_t>(random() % kSubscribers),
                                       static_cast<int32_t>(random() % 6),
                                       static_cast<int32_t>(random() % 8));
      if (seen.insert(add).second) adds.push_back(add);
    }
    std::vector<int32_t> swept;
    for (int32_t sub = 0; sub < static_cast<int32_t>(kSubscribers); ++sub) {
      if (random() % 2 != 0) swept.push_back(sub);
    }
    if (swept.empty()) swept.push_back(static_cast<int32_t>(random() % kSubscribers));
    std::shuffle(swept.begin(), swept.end(), random);

    Holdings together, one_by_one;
    for (const auto& [sub, record, tag] : adds) {
      together.Add(sub, record, tag);
      one_by_one.Add(sub, record, tag);
    }
    std::map<int32_t, std::set<Pair>> others;
    for (int32_t sub = 0; sub < static_cast<int32_t>(kSubscribers); ++sub) {
      if (std::find(swept.begin(), swept.end(), sub) == swept.end()) {
        others[sub] = together.ChainOf(sub);
      }
    }
    size_t pairs = 0;
    for (const int32_t sub : swept) pairs += together.held[sub].size();
    const int32_t total_before = together.view().header()->TotalRecordFieldPairs;

    ReleaseTogether(together.view(), swept, 1 + static_cast<uint32_t>(random() % 20));
    ExpectSound(together.view(), "at the end");
    EXPECT_EQ(together.view().header()->TotalRecordFieldPairs,
              total_before - static_cast<int32_t>(pairs));
    for (const int32_t sub : swept) {
      EXPECT_EQ(together.view().SubscriberSlot(sub)->FirstFieldEntry, 0u) << sub;
      EXPECT_EQ(together.view().SubscriberSlot(sub)->TotalRecordField, 0) << sub;
    }
    for (const auto& [sub, held] : others) {
      EXPECT_EQ(together.ChainOf(sub), held) << "subscriber " << sub;
    }

    for (const int32_t sub : swept) {
      SubscriberPairRelease single;
      ASSERT_EQ(single.Begin(one_by_one.view(), sub), kOk);
      while (!single.done()) ASSERT_EQ(single.Continue(one_by_one.view(), 1000), kOk);
    }
    EXPECT_TRUE(ChainsAndCounts(together) == ChainsAndCounts(one_by_one))
        << "the chains or counts differ from releasing one at a time";
  }
}

// The server dies part-way through a sweep's record side: what it left
// can be walked by the next taker, and the repair that takes over makes
// the region sound again (the slots it had taken off their record chains
// are released from their subscribers' chains).
TEST(SweptRecordSide, ASweepCutShortIsRepairedByTheNextTaker) {
  for (uint32_t stop_after = 1; stop_after <= 6; ++stop_after) {
    SCOPED_TRACE("slices before the death: " + std::to_string(stop_after));
    Holdings h;
    for (int32_t tag = 1; tag <= 6; ++tag) {
      for (int32_t sub = 0; sub < 3; ++sub) h.Add(sub, 4, tag);
    }
    SweptRecordSide record_side(h.view(), {0, 2});
    for (uint32_t i = 0; i < stop_after && !record_side.done(); ++i) {
      ASSERT_EQ(record_side.Continue(h.view(), 2), kOk);
    }
    ExpectWalkable(h.view(), "as the dead server left it");
    const RegionRepairReport repair = RepairRegion(h.view());
    ASSERT_EQ(repair.result, kOk);
    ExpectSound(h.view(), "after the repair");
    EXPECT_EQ(h.ChainOf(1).size(), 6u) << "the subscriber not swept lost pairs";
  }
}

// A damaged chain stops the record side with its code, so that the
// caller releases none of the slots.
TEST(SweptRecordSide, ADamagedChainStopsItWithItsCode) {
  Holdings h;
  for (int32_t tag = 1; tag <= 3; ++tag) {
    h.Add(0, 3, tag);
    h.Add(1, 3, tag);
  }
  KrelFieldStruct* newest = h.view().FieldSlot(h.slot_of.at({1, {3, 3}}));
  newest->SubNextPointer = h.view().FieldOffset(0) + 4;
  SweptRecordSide record_side(h.view(), {0, 1});
  ResultCode result = kOk;
  while (!record_side.done() && result == kOk) result = record_side.Continue(h.view(), 100);
  EXPECT_EQ(result, kRegionDamaged);
}

// A slot noted on its subscriber's chain that its record's chains no
// longer lead to (a list damaged so as to skip it) is taken as off them,
// and released with the rest; the walk is bounded by what it visits.
TEST(SweptRecordSide, ASlotItsRecordNoLongerLeadsToIsReleasedAllTheSame) {
  Holdings h;
  h.Add(0, 2, 1);
  h.Add(1, 2, 1);
  h.Add(0, 2, 2);
  // Subscriber 1's slot hangs behind subscriber 0's head; cut it off.
  KrelFieldStruct* head = h.view().FieldSlot(h.slot_of.at({0, {2, 1}}));
  head->SamePointer = 0;
  SweptRecordSide record_side(h.view(), {0, 1});
  ASSERT_EQ(record_side.Continue(h.view(), 1), kOk);
  EXPECT_FALSE(record_side.done()) << "a budget of 1 took more than one chain";
  while (!record_side.done()) ASSERT_EQ(record_side.Continue(h.view(), 1), kOk);
  for (const int32_t sub : {0, 1}) {
    SubscriberPairRelease release;
    ASSERT_EQ(release.Begin(h.view(), sub, /*record_side_done=*/true), kOk);
    while (!release.done()) ASSERT_EQ(release.Continue(h.view(), 1), kOk);
  }
  EXPECT_EQ(h.view().header()->TotalRecordFieldPairs, 0);
  EXPECT_EQ(h.view().Record(2)->FirstFieldEntry, 0u);
  EXPECT_EQ(h.view().Record(2)->SubscriberCounter, 0);
  ExpectSound(h.view(), "at the end");
}

TEST(TakeChangedFields, TakesOnlyThePlansMarksInPlanOrder) {
  Holdings h;
  const std::vector<Pair> pairs = {{9, 1}, {9, 4}, {2, 3}, {7, 7}};
  for (const Pair& p : pairs) {
    h.Add(0, p.first, p.second);
    h.Add(1, p.first, p.second);  // a co-holder of each
  }
  // Record 9 first, then 2, then 7: the order the subscription took them.
  const std::vector<CollectEntry> plan = h.PlanOf(0, pairs);
  for (const Pair& p : {Pair{7, 7}, Pair{9, 1}, Pair{2, 3}}) {
    h.Mark(0, p);
    h.Mark(1, p);
  }
  std::vector<_IDANDFT> changed;
  ASSERT_EQ(TakeChangedFields(h.view(), plan, &changed), kOk);
  std::vector<Pair> got;
  for (const _IDANDFT& c : changed) got.emplace_back(c.RecordId, c.FieldTag);
  EXPECT_EQ(got, (std::vector<Pair>{{9, 1}, {2, 3}, {7, 7}}));
  for (const Pair& p : pairs) EXPECT_FALSE(h.Marked(0, p)) << "a mark left";
  for (const Pair& p : {Pair{7, 7}, Pair{9, 1}, Pair{2, 3}}) {
    EXPECT_TRUE(h.Marked(1, p)) << "the co-holder's mark was taken";
  }
  changed.clear();
  ASSERT_EQ(TakeChangedFields(h.view(), plan, &changed), kOk);
  EXPECT_TRUE(changed.empty()) << "a mark taken twice";
}

// A plan that names no slot of the region, or a slot holding another pair,
// is refused when a marked slot is reached, before its mark is taken.
TEST(TakeChangedFields, APlanEntryThatNamesNoSlotOfThePairIsRefused) {
  Holdings h;
  h.Add(0, 4, 1);
  h.Add(0, 4, 2);
  h.Mark(0, {4, 1});
  h.Mark(0, {4, 2});
  struct Case {
    const char* what;
    CollectEntry bad;
  };
  const Case cases[] = {
      {"an index past the last slot", {4, 2, static_cast<int32_t>(kSubscribers * kPairsEach)}},
      {"a negative index", {4, 2, -1}},
      {"the slot of another pair", {4, 2, h.slot_of.at({0, {4, 1}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<_IDANDFT> changed;
    EXPECT_EQ(TakeChangedFields(h.view(), {c.bad}, &changed), kRegionDamaged);
    EXPECT_TRUE(changed.empty());
    EXPECT_TRUE(h.Marked(0, {4, 2}));
  }
}

// A hinted take looks only under the hints given, reports in plan order
// like a full take, and leaves every other mark for a later look; hints
// over more than a quarter of the plan are one full take.
TEST(TakeHintedFields, TakesWhatTheHintsCoverInPlanOrderAndLeavesTheRest) {
  Holdings h;
  // 100 pairs, so that the subscription's slots fall under many hints and
  // two of them cover well under a quarter of the plan.
  std::vector<Pair> pairs;
  for (int32_t record = 100; record > 50; --record) {
    pairs.emplace_back(record, 2);
    pairs.emplace_back(record, 1);
  }
  for (const Pair& p : pairs) {
    h.Add(0, p.first, p.second);
    h.Add(1, p.first, p.second);
  }
  // The plan in the reverse of the slots' order, as a subscription whose
  // first record got the newest slots: hints come in slot order.
  const std::vector<CollectEntry> plan = h.PlanOf(0, {pairs.rbegin(), pairs.rend()});
  CollectHintIndex index;
  index.Build(plan);
  const auto hint_of = [&](const Pair& p) { return CollectHintOf(h.slot_of.at({0, p})); };
  const Pair early = pairs[3], late = pairs[90], unhinted = pairs[50];
  ASSERT_NE(hint_of(unhinted), hint_of(early));
  ASSERT_NE(hint_of(unhinted), hint_of(late));
  struct Case {
    const char* what;
    std::vector<Pair> hinted;    // pairs whose hint is given
    std::vector<Pair> expected;  // what is taken, in order
    std::vector<Pair> left;      // marks still set after
  };
  const Case cases[] = {
      {"the hinted marks, in plan order", {early, late}, {late, early}, {unhinted}},
      {"no hints: nothing", {}, {}, {early, late, unhinted}},
      {"a hint over clear marks only", {pairs[25]}, {}, {early, late, unhinted}},
      {"hints over most of the plan: a full take", pairs, {late, unhinted, early}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Pair& p : {early, late, unhinted}) {
      h.Mark(0, p);
      h.Mark(1, p);
    }
    if (c.hinted.size() == 1) {
      ASSERT_NE(hint_of(c.hinted[0]), hint_of(early));
      ASSERT_NE(hint_of(c.hinted[0]), hint_of(late));
      ASSERT_NE(hint_of(c.hinted[0]), hint_of(unhinted));
    }
    uint32_t words[kCollectHintWordCount] = {};
    for (const Pair& p : c.hinted) words[hint_of(p) / 32] |= 1u << (hint_of(p) % 32);
    std::vector<_IDANDFT> changed;
    std::vector<int32_t> hits;
    ASSERT_EQ(TakeHintedFields(h.view(), plan, index, words, &changed, &hits), kOk);
    std::vector<Pair> got;
    for (const _IDANDFT& x : changed) got.emplace_back(x.RecordId, x.FieldTag);
    EXPECT_EQ(got, c.expected);
    for (const Pair& p : {early, late, unhinted}) {
      const bool left = std::find(c.left.begin(), c.left.end(), p) != c.left.end();
      EXPECT_EQ(h.Marked(0, p), left) << p.first << ":" << p.second;
      EXPECT_TRUE(h.Marked(1, p)) << "the co-holder's mark was taken";
    }
    // Clean for the next case.
    changed.clear();
    ASSERT_EQ(TakeChangedFields(h.view(), plan, &changed), kOk);
  }
}

// Every slot of a plan is under exactly the hint its index gives, once.
TEST(CollectHintIndex, PutsEachEntryUnderItsSlotsHintOnce) {
  std::vector<CollectEntry> plan;
  for (int32_t i = 0; i < 300; ++i) plan.push_back({1 + i, 1, i * 37 % 9000});
  plan.push_back({999, 1, -1});  // a pair without a slot is under none
  CollectHintIndex index;
  index.Build(plan);
  std::vector<int> seen(plan.size(), 0);
  for (uint32_t hint = 0; hint < kCollectHints; ++hint) {
    int32_t previous = -1;
    for (const int32_t* p = index.begin(hint); p != index.end(hint); ++p) {
      ASSERT_GE(*p, 0);
      ASSERT_LT(static_cast<size_t>(*p), plan.size());
      EXPECT_EQ(CollectHintOf(plan[static_cast<size_t>(*p)].slot_index), hint);
      EXPECT_GT(*p, previous) << "positions not ascending";
      previous = *p;
      ++seen[static_cast<size_t>(*p)];
    }
  }
  for (size_t i = 0; i + 1 < plan.size(); ++i) EXPECT_EQ(seen[i], 1) << i;
  EXPECT_EQ(seen.back(), 0);
}

// The race between a collect's clear of a mark and an update that finds
// the mark still set and leaves it: the update's change is then part of
// the report being made, so the subscriber's reads after the collect must
// see it. Each round the mark is set (an earlier change, value i - 1); the
// server thread stores value i, passes the full barrier its update holds
// (the region mutex) and marks the pair; the subscriber thread collects
// and, when the pair is reported, reads the value. A round that ends with
// the mark clear and the subscriber holding i - 1 lost change i: without a
// barrier after the clears, the clear can wait in the store buffer while
// the value is read, and both sides see the old state.
TEST(TakeChangedFields, AChangeTheServerFindsAlreadyMarkedIsSeenByTheCollectThatTakesIt) {
  Holdings h;
  h.Add(0, 3, 1);
  const std::vector<CollectEntry> plan = h.PlanOf(0, {{3, 1}});
  KrelFieldStruct* head = nullptr;
  ASSERT_EQ(FindFieldHead(h.view(), h.view().Record(3), 1, &head), kOk);
  // Fewer rounds where the threads share few cores, or the run is slowed
  // down (sanitizers): each round there may cost a time slice.
  const int rounds = std::thread::hardware_concurrency() >= 4 ? 200000 : 20000;
  std::atomic<int> value{0};
  std::atomic<int> go{0}, done{0};
  int seen = 0;
  // Every wait yields: on two cores the three threads must share them.
  auto await_round = [&](int round) {
    while (go.load(std::memory_order_acquire) != round) std::this_thread::yield();
  };
  std::thread server([&] {
    for (int round = 1; round <= rounds; ++round) {
      await_round(round);
      value.store(round, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      MarkFieldChange(h.view(), head, [] { return int16_t{0}; }, [](KrelFieldStruct*) {});
      done.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  std::thread subscriber([&] {
    std::vector<_IDANDFT> changed;
    for (int round = 1; round <= rounds; ++round) {
      await_round(round);
      changed.clear();
      TakeChangedFields(h.view(), plan, &changed);
      if (!changed.empty()) seen = value.load(std::memory_order_relaxed);
      done.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  int lost = 0;
  for (int round = 1; round <= rounds; ++round) {
    h.Mark(0, {3, 1});
    seen = round - 1;
    done.store(0, std::memory_order_relaxed);
    go.store(round, std::memory_order_release);
    while (done.load(std::memory_order_acquire) != 2) std::this_thread::yield();
    if (!h.Marked(0, {3, 1}) && seen != round) ++lost;
  }
  server.join();
  subscriber.join();
  EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
}

TEST(MarkFieldChange, MarksTheSlotsTheQualityReachesAndAsksForItOnlyWhenNeeded) {
  struct Case {
    const char* what;
    std::vector<int16_t> masks;  // of subscribers 0..3 on the pair, in add order
    int16_t quality_bit;
    std::vector<int32_t> marked;  // subscribers, in chain order
    int quality_asked;
  };
  const Case cases[] = {
      {"no masks: every slot, quality never asked", {0, 0, 0}, 8, {0, 2, 1}, 0},
      {"a mask that matches", {0, 2}, 2, {0, 1}, 1},
      {"a mask that does not", {0, 4, 0}, 2, {0, 2}, 1},
      {"signed quality bit against a mask", {static_cast<int16_t>(-32768)}, -32768, {0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Holdings h;
    for (size_t i = 0; i < c.masks.size(); ++i) h.Add(static_cast<int32_t>(i), 3, 1, c.masks[i]);
    KrelFieldStruct* head = nullptr;
    ASSERT_EQ(FindFieldHead(h.view(), h.view().Record(3), 1, &head), kOk);
    ASSERT_NE(head, nullptr);
    int asked = 0;
    std::vector<int32_t> marked;
    EXPECT_EQ(MarkFieldChange(
                  h.view(), head,
                  [&] {
                    ++asked;
                    return c.quality_bit;
                  },
                  [&](KrelFieldStruct* slot) { marked.push_back(slot->SubscriberIndex); }),
              kOk);
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(asked, c.quality_asked);
    for (size_t i = 0; i < c.masks.size(); ++i) {
      const bool expected = std::find(c.marked.begin(), c.marked.end(), i) != c.marked.end();
      EXPECT_EQ(h.Marked(static_cast<int32_t>(i), {3, 1}), expected) << "subscriber " << i;
    }
  }
}

TEST(FindFieldHead, FindsTheHeadOrNothingAndReportsADamagedList) {
  Holdings h;
  h.Add(0, 6, 2);
  h.Add(1, 6, 5);
  h.Add(0, 6, 5);
  KrelFieldStruct* head = nullptr;
  ASSERT_EQ(FindFieldHead(h.view(), h.view().Record(6), 5, &head), kOk);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->SubscriberIndex, 1) << "the first holder heads the chain";
  ASSERT_EQ(FindFieldHead(h.view(), h.view().Record(6), 3, &head), kOk);
  EXPECT_EQ(head, nullptr);
  KrelFieldStruct* first = h.view().FieldAt(h.view().Record(6)->FirstFieldEntry);
  first->NextPointer = h.view().FieldOffset(0) + 1;
  EXPECT_EQ(FindFieldHead(h.view(), h.view().Record(6), 5, &head), kRegionDamaged);
}

}  // namespace
}  // namespace krel
