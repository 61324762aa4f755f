// The krelsub tool's own logic: the quality rule and pair plan the demo's
// expected outcome rests on, the sets and report that carry a subscriber's
// result to the server, and the checks that decide the verdict. A fault
// here would let the demo pass a broken library or fail a sound one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "logic/cached_value_check.h"
#include "logic/demo_ledger.h"
#include "logic/demo_plan.h"
#include "logic/demo_value_block.h"
#include "logic/heir_cache_check.h"
#include "logic/json_text.h"
#include "logic/latency_stats.h"
#include "logic/number_text.h"
#include "logic/pair_set.h"
#include "logic/pair_text.h"
#include "logic/region_info_text.h"
#include "logic/save_target.h"
#include "logic/stress_log_meter.h"
#include "logic/stress_verdict.h"
#include "logic/server_options.h"
#include "logic/subscriber_report.h"
#include "logic/value_sequence.h"

namespace {

using krelsub::demo::CachedValue;
using krelsub::demo::CachedValueCheck;
using krelsub::demo::DemoLedger;
using krelsub::demo::HeirCacheVerdict;
using krelsub::demo::Pair;
using krelsub::demo::PairSet;
using krelsub::demo::RestartMarks;
using krelsub::demo::SubscriberPlan;
using krelsub::demo::UpdateStream;
using krelsub::demo::ValueSequenceCheck;

struct MaskCase {
  // Quality 0, 1 and 2 answer to mask bits 1, 2 and 4: mask 6 takes 1 and 2 but refuses 0. The
  // rows for other qualities fit the quality itself being ANDed with the mask: 3 passes masks 1
  // and 2 but not 4 or 8, and -1, with every bit set, passes mask 8. With -32768 on both sides the
  // AND is negative, so a test for greater than zero would refuse it.
  int16_t mask;
  int16_t quality;
  bool accepted;
};

// Each row would catch a wrong quality bit or a mask test done unsigned,
// with the wrong operator, or without the 0-takes-all rule.
const MaskCase kMaskCases[] = {
    {0, 0, true},   {0, 2, true},   {0, -1, true},  {0, 77, true},  {1, 0, true},
    {1, 1, false},  {1, 2, false},  {2, 1, true},   {4, 2, true},   {4, 1, false},
    {6, 0, false},  {6, 1, true},   {6, 2, true},   {8, -1, true},  {8, 0, false},
    {1, 3, true},   {2, 3, true},   {4, 3, false},  {8, 3, false},  {1, -2, false},
    {-32768, -32768, true}, {16, 16, true},
};

TEST(KrelsubTool, MaskAcceptsFollowsTheQualityBitRule) {
  for (const MaskCase& c : kMaskCases) {
    EXPECT_EQ(krelsub::demo::MaskAccepts(c.mask, c.quality), c.accepted)
        << "mask " << c.mask << " quality " << c.quality;
  }
}

TEST(KrelsubTool, PairIndexAndPairAtAgreeAndRefuseForeignPairs) {
  // Records 500 to 509 with fields 1 to 3, mask 0, no caching: 10 times 3 gives the 30 pairs
  // counted below.
  const SubscriberPlan plan{"p", 500, 10, 3, 0, false};
  ASSERT_EQ(krelsub::demo::PairCount(plan), 30);
  std::set<int32_t> seen;
  for (int32_t i = 0; i < 30; ++i) {
    const Pair p = krelsub::demo::PairAt(plan, i);
    // The way back must give the index the pair came from. The sets, the last values and the first
    // values are all addressed by this index, so a disagreement between the two functions would
    // book a value under another pair.
    const std::optional<int32_t> back = krelsub::demo::PairIndex(plan, p);
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, i);
    // Folds a pair into one number. Fields stay below 100, so two different pairs can't share a
    // key, and 30 distinct keys at the end mean that PairAt never gave the same pair twice.
    seen.insert(p.record * 100 + p.field);
  }
  EXPECT_EQ(seen.size(), 30u);
  // The neighbours of each edge, then negative numbers. Index arithmetic without range checks
  // would let some of these through: 500:4 would come out as 0 * 3 + 3 = 3, the index of 501:1,
  // and 505:-3 as 15 - 4 = 11, which looks like a valid index too.
  const Pair outside[] = {{499, 1}, {510, 1}, {500, 0}, {500, 4}, {-1, 1}, {505, -3}};
  for (const Pair& p : outside) {
    EXPECT_FALSE(krelsub::demo::PairIndex(plan, p).has_value()) << p.record << ":" << p.field;
  }
}

TEST(KrelsubTool, DemoPlansExerciseUnheldPairsAndCacheWithoutMask) {
  const auto& plans = krelsub::demo::DemoPlans();
  int caching = 0;
  for (const SubscriberPlan& plan : plans) {
    // The 1, 2, 3, ... rule for cached values holds only when every update
    // of a pair reaches the cache.
    if (plan.cache) {
      ++caching;
      EXPECT_EQ(plan.mask, 0) << plan.name;
    }
    // The sum is one past the plan's last record, so equality is still inside the record space.
    EXPECT_LE(plan.first_record + plan.record_count, krelsub::demo::kSpaceRecords) << plan.name;
  }
  EXPECT_EQ(caching, 1);
  // The last record belongs to no plan, and neither does the highest field of record 0, although
  // 0:1 is held. So there are pairs outside the plans both by record and by field, and a
  // subscriber that is told of one has received something it didn't ask for.
  EXPECT_FALSE(krelsub::demo::AnyHoldsRecord(plans, krelsub::demo::kSpaceRecords - 1));
  EXPECT_FALSE(krelsub::demo::AnyHoldsPair(plans, Pair{0, krelsub::demo::kSpaceFields}));
  EXPECT_TRUE(krelsub::demo::AnyHoldsPair(plans, Pair{0, 1}));
}

TEST(KrelsubTool, UpdateStreamIsReproducibleAndLeavesPairsUntouched) {
  constexpr int32_t kRecords = 200, kFields = 5;
  // Two streams with the same seed must agree draw for draw; the third differs in its seed alone.
  UpdateStream a(kRecords, kFields, 42), b(kRecords, kFields, 42), other(kRecords, kFields, 43);
  // One list per pair of the space, 200 * 5 = 1000 lists, holding the qualities in the order they
  // were drawn.
  std::vector<std::vector<int>> qualities(kRecords * kFields);
  bool differs_from_other_seed = false;
  // 50000 draws over 1000 pairs are 50 per pair on average and more for the live ones, since the
  // others are never drawn. That many are needed because the exact count of untouched pairs below
  // holds only if each live pair has come up at least once.
  for (int i = 0; i < 50000; ++i) {
    const UpdateStream::Update u = a.Next();
    const UpdateStream::Update v = b.Next();
    const UpdateStream::Update w = other.Next();
    ASSERT_EQ(u.pair, v.pair);
    ASSERT_EQ(u.quality, v.quality);
    // One differing pair is enough, and the flag stays set. Single draws of two seeds may
    // coincide, so equality at one step is no failure.
    if (!(u.pair == w.pair)) differs_from_other_seed = true;
    // These bounds are asserted, not just expected, because the pair becomes an index a few lines
    // on: a record or field out of range would write outside the vector.
    ASSERT_GE(u.pair.record, 0);
    ASSERT_LT(u.pair.record, kRecords);
    ASSERT_GE(u.pair.field, 1);
    ASSERT_LE(u.pair.field, kFields);
    ASSERT_GE(u.quality, 0);
    ASSERT_LE(u.quality, 2);
    // Records count from 0 and fields from 1, hence the - 1: 0:1 goes to slot 0 and 199:5 to 199 *
    // 5 + 4 = 999, the last one.
    qualities[static_cast<size_t>(u.pair.record * kFields + u.pair.field - 1)].push_back(u.quality);
  }
  EXPECT_TRUE(differs_from_other_seed);
  size_t untouched = 0, single_quality = 0, cycling = 0;
  for (const auto& q : qualities) {
    // Empty lists have to be sorted out first: all_of is true for an empty range, so an untouched
    // pair would otherwise count as one that keeps a single quality.
    if (q.empty()) {
      ++untouched;
    } else if (std::all_of(q.begin(), q.end(), [&](int x) { return x == q.front(); })) {
      ++single_quality;
    } else {
      ++cycling;
    }
  }
  // About half the pairs never change; of the rest most keep one quality.
  EXPECT_EQ(untouched, qualities.size() - a.LivePairCount());
  EXPECT_GT(untouched, qualities.size() / 3);
  EXPECT_GT(single_quality, cycling);
  EXPECT_GT(cycling, 0u);
}

TEST(KrelsubTool, LedgerBooksMarksAndCachedValuesPerPlan) {
  // Three overlapping plans: "all" holds records 0 and 1 with mask 0, "good-only" records 1 and 2
  // with mask 1, which takes quality 0 but not 1 or 2, and "cacher" record 0 with caching on. Each
  // has fields 1 and 2.
  const std::vector<SubscriberPlan> plans = {
      {"all", 0, 2, 2, 0, false},
      {"good-only", 1, 2, 2, 1, false},
      {"cacher", 0, 1, 2, 0, true},
  };
  // The ledger covers records 0 to 3 and fields 1 to 3, more than the plans hold, so that 3:3 can
  // be booked although no plan wants it.
  DemoLedger ledger(plans, 4, 3);
  struct Step {
    Pair pair;
    int16_t quality;
    int32_t value;
  };
  // Pair 1:1 is held by all three (quality 1 stops at "good-only"), 0:2
  // by "all" and "cacher", 3:3 by nobody.
  const Step steps[] = {
      {{1, 1}, 1, 1}, {{0, 2}, 0, 1}, {{0, 2}, 2, 2}, {{3, 3}, 0, 1},
      {{1, 1}, 0, 2}, {{2, 2}, 0, 1}, {{0, 2}, 1, 3},
  };
  for (const Step& s : steps) {
    // Book returns the pair's own running number, which starts at 1 and goes up with each update
    // whoever holds the pair: 0:2 gets 1, 2, 3, and the unheld 3:3 still gets 1. A subscriber can
    // find lost values only because this count has no holes.
    EXPECT_EQ(ledger.Book(UpdateStream::Update{s.pair, s.quality}), s.value)
        << s.pair.record << ":" << s.pair.field;
  }
  auto members = [](const PairSet& set) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < set.size(); ++i) {
      if (set.Contains(i)) out.push_back(i);
    }
    return out;
  };
  // "all": 0:2 is index 1, 1:1 is index 2.
  EXPECT_EQ(members(ledger.expected(0)), (std::vector<int32_t>{1, 2}));
  // "good-only": 1:1 (index 0) only with its quality-0 update, 2:2 (index 3).
  EXPECT_EQ(members(ledger.expected(1)), (std::vector<int32_t>{0, 3}));
  // "cacher": record 0 only; 0:2 three times.
  EXPECT_EQ(members(ledger.expected(2)), (std::vector<int32_t>{1}));
  // Counts updates, not pairs: the three updates of 0:2 are three queued values but a single
  // member of the expected set.
  EXPECT_EQ(ledger.queued(2), 3u);
  // One entry per pair of the plan, by pair index: 0:1 was never updated and stays at 0, 0:2 ends
  // at 3.
  EXPECT_EQ(ledger.last_value(2), (std::vector<int64_t>{0, 3}));
  // A plan that doesn't cache has nothing queued and an empty list of last values, not a list of
  // zeros.
  EXPECT_EQ(ledger.queued(0), 0u);
  EXPECT_TRUE(ledger.last_value(0).empty());
}

// Lists the indexes in ascending order, so that a set can be compared with a literal list and a
// failure prints the members.
std::vector<int32_t> Members(const PairSet& set) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < set.size(); ++i) {
    if (set.Contains(i)) out.push_back(i);
  }
  return out;
}

// Would catch marks taken at the wrong moment, a pair changed before the
// kill counted as changed after it, a mask ignored after the kill, or a
// second reconnect moving the first one's marks.
TEST(KrelsubTool, LedgerMarksTheKillAndTheReconnectOfAPlan) {
  // Both plans hold the same four pairs and differ in mask and caching, so the same bookings show
  // the effect of each.
  const std::vector<SubscriberPlan> plans = {
      {"good-only", 0, 2, 2, 1, false},
      {"cacher", 0, 2, 2, 0, true},
  };
  DemoLedger ledger(plans, 2, 2);
  const auto book = [&](Pair pair, int16_t quality) {
    ledger.Book(UpdateStream::Update{pair, quality});
  };
  // Before a kill there are no marks at all, which the ledger shows as a null pointer; a reconnect
  // alone must not create them.
  EXPECT_EQ(ledger.restart(1), nullptr);
  ledger.MarkReconnect(1);  // no kill yet: nothing to mark
  EXPECT_EQ(ledger.restart(1), nullptr);
  book({0, 1}, 0);
  book({0, 1}, 0);
  book({1, 2}, 0);
  // Three updates are booked by now: 0:1 twice and 1:2 once. The marks are copies of this moment,
  // and the bookings that follow must not move them.
  ledger.MarkKill(0);
  ledger.MarkKill(1);
  book({0, 2}, 1);  // quality 1: "good-only" does not take it
  book({0, 1}, 0);
  ledger.MarkReconnect(1);
  // Booked after the first reconnect, so this and the next update raise the queued count from 5 to
  // 7 but must leave the reconnect marks at 5.
  book({0, 1}, 0);
  book({1, 1}, 2);
  ledger.MarkReconnect(1);  // a second reconnect changes nothing

  const RestartMarks* marks = ledger.restart(1);
  ASSERT_NE(marks, nullptr);
  EXPECT_TRUE(marks->reconnected);
  EXPECT_EQ(marks->queued_at_kill, 3u);
  EXPECT_EQ(marks->queued_at_reconnect, 5u);
  EXPECT_EQ(ledger.queued(1), 7u);
  // Pairs 0:1, 0:2, 1:1, 1:2 are indexes 0 .. 3.
  EXPECT_EQ(marks->last_at_kill, (std::vector<int64_t>{2, 0, 0, 1}));
  EXPECT_EQ(marks->last_at_reconnect, (std::vector<int64_t>{3, 1, 0, 1}));
  EXPECT_EQ(ledger.last_value(1), (std::vector<int64_t>{4, 1, 1, 1}));
  // The set goes on growing after the reconnect, which is why 1:1 (index 2) is in it. 1:2 (index
  // 3) is missing because its one update came before the kill.
  EXPECT_EQ(Members(marks->changed_since_kill), (std::vector<int32_t>{0, 1, 2}));
  // The plan that does not cache: marks of pairs, none of values.
  const RestartMarks* other = ledger.restart(0);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->reconnected);
  EXPECT_TRUE(other->last_at_kill.empty());
  // Of the four updates after the kill, mask 1 takes only the two of 0:1. 0:2 came with quality 1
  // and 1:1 with quality 2.
  EXPECT_EQ(Members(other->changed_since_kill), (std::vector<int32_t>{0}));
}

TEST(KrelsubTool, PairSetHexRoundTripsAtWordEdges) {
  for (int32_t size : {0, 1, 3, 4, 5, 63, 64, 65, 127, 128, 4000}) {
    PairSet set(size);
    for (int32_t i = 0; i < size; ++i) {
      // The last index is put in whatever its remainder, so that the topmost bit of each size is
      // tested: for size 65 that is index 64, for size 5 index 4, alone in the second digit.
      if (i % 3 == 0 || i == size - 1) set.Insert(i);
    }
    const std::string hex = set.ToHex();
    // Four members to a digit, rounded up: 5 members take 2 digits, 65 take 17, and an empty set
    // gives empty text.
    EXPECT_EQ(hex.size(), static_cast<size_t>((size + 3) / 4));
    const std::optional<PairSet> back = PairSet::FromHex(hex, size);
    ASSERT_TRUE(back.has_value()) << size;
    EXPECT_EQ(back->Count(), set.Count());
    // Equal counts alone would let a moved bit pass; comparing member by member shows that the
    // same indexes came back.
    const krelsub::demo::SetDifference diff = krelsub::demo::Compare(set, *back);
    EXPECT_EQ(diff.missed, 0) << size;
    EXPECT_EQ(diff.extra, 0) << size;
  }
}

TEST(KrelsubTool, PairSetFromHexRefusesMalformedText) {
  // The text must have exactly the digits the size calls for, and no bit may be set at or past the
  // size. The first digit carries members 0 to 3, low bit first, so in "f2" the 2 is member 5 of a
  // set of five (0 to 4), and in "08" the 8 is member 7 of a set of seven.
  struct Case {
    const char* hex;
    int32_t size;
  };
  // Wrong length, a non-digit, a bit beyond the size.
  const Case cases[] = {{"", 1}, {"00", 4}, {"0", 5}, {"0g", 8}, {"0 ", 8}, {"2", 1}, {"f2", 5},
                        {"08", 7}};
  for (const Case& c : cases) {
    EXPECT_FALSE(PairSet::FromHex(c.hex, c.size).has_value()) << c.hex << " / " << c.size;
  }
  // Fixes the bit order, which a round trip can't do since it would pass with any order used both
  // ways. A is 1010 in binary, members 1 and 3; the 1 in the second digit is member 4. Capital
  // digits are read as well.
  const std::optional<PairSet> upper = PairSet::FromHex("A1", 8);
  ASSERT_TRUE(upper.has_value());
  EXPECT_TRUE(upper->Contains(1));
  EXPECT_TRUE(upper->Contains(3));
  EXPECT_TRUE(upper->Contains(4));
  EXPECT_EQ(upper->Count(), 3);
}

TEST(KrelsubTool, CompareCountsMissedAndExtraWithTheFirstOfEach) {
  PairSet expected(100), reported(100);
  // 10 and 70 are in both sets. That leaves 5 and 99 missed and 40 and 80 extra, with the lowest
  // index named first on each side.
  for (int32_t i : {5, 10, 70, 99}) expected.Insert(i);
  for (int32_t i : {10, 40, 70, 80}) reported.Insert(i);
  const krelsub::demo::SetDifference diff = krelsub::demo::Compare(expected, reported);
  EXPECT_EQ(diff.missed, 2);
  EXPECT_EQ(diff.first_missed, 5);
  EXPECT_EQ(diff.extra, 2);
  EXPECT_EQ(diff.first_extra, 40);
}

TEST(KrelsubTool, PercentileIsNearestRank) {
  std::vector<uint64_t> hundred;
  // Filled from 1000 down to 10, so a percentile taken without sorting would come out wrong. The
  // unsigned counter stops at 0 and never has to go below it.
  for (uint64_t v = 100; v >= 1; --v) hundred.push_back(v * 10);
  struct Case {
    double p;
    uint64_t expected;
  };
  // The rank is p percent of the count, rounded up: 0.5 percent of 100 is rank 1, so 10; 99.5
  // percent is rank 100, so 1000. Nothing is interpolated between two values.
  const Case cases[] = {{50, 500}, {99, 990}, {100, 1000}, {1, 10}, {0.5, 10}, {99.5, 1000}};
  for (const Case& c : cases) {
    EXPECT_EQ(krelsub::demo::Percentile(hundred, c.p), c.expected) << c.p;
  }
  // A single value answers for any percentile here, and no values give 0 instead of a read past
  // the end. For three values 50 percent is 1.5, rounded up to rank 2, the middle one after
  // sorting.
  EXPECT_EQ(krelsub::demo::Percentile({7}, 99), 7u);
  EXPECT_EQ(krelsub::demo::Percentile({}, 50), 0u);
  EXPECT_EQ(krelsub::demo::Percentile({3, 1, 2}, 50), 2u);
}

TEST(KrelsubTool, ValueSequenceCountsGapsAndRepeatsPerPair) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int64_t>> values;
    // A value higher than the next one due is a gap, one not above the last is a repeat. In the
    // case "out of order" the 2 comes where 1 was due, a gap, and the 1 after it is a repeat, so
    // one swap counts on both sides.
    int64_t gaps;
    int64_t repeats;
  };
  const Case cases[] = {
      {"in order on two pairs", {{0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}}, 0, 0},
      {"first value lost", {{0, 2}}, 1, 0},
      {"one lost in the middle", {{0, 1}, {0, 2}, {0, 4}, {0, 5}}, 1, 0},
      {"read twice", {{0, 1}, {0, 2}, {0, 2}, {0, 3}}, 0, 1},
      {"out of order", {{0, 2}, {0, 1}}, 1, 1},
      {"a value of another pair", {{0, 1}, {1, 2}}, 1, 0},
  };
  for (const Case& c : cases) {
    // Without a start argument each pair must begin with 1, and the two pairs are followed
    // separately.
    ValueSequenceCheck check(2);
    for (const auto& [index, value] : c.values) check.Accept(index, value);
    EXPECT_EQ(check.gaps(), c.gaps) << c.what;
    EXPECT_EQ(check.repeats(), c.repeats) << c.what;
  }
}

// A reader that takes a queue over may begin anywhere, but only the first
// value of a pair is free: would catch a check that lets any later jump
// pass, or that takes 0 or less as a counter.
TEST(KrelsubTool, ValueSequenceFromAnywhereFreesOnlyEachPairsFirstValue) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int64_t>> values;
    int64_t gaps;
    int64_t repeats;
    // The first value accepted for each pair, by index, with 0 for a pair that had none. This is
    // why 0 can't be taken as a counter: the case "no counter" counts it as a repeat and leaves
    // the entry at 0.
    std::vector<int64_t> firsts;
  };
  const Case cases[] = {
      {"in order from 1", {{0, 1}, {0, 2}}, 0, 0, {1, 0}},
      {"in order from later values", {{0, 7}, {1, 3}, {0, 8}, {1, 4}}, 0, 0, {7, 3}},
      {"a later gap", {{0, 7}, {0, 9}}, 1, 0, {7, 0}},
      {"read twice", {{1, 5}, {1, 5}}, 0, 1, {0, 5}},
      {"out of order", {{0, 5}, {0, 7}, {0, 6}}, 1, 1, {5, 0}},
      {"no counter", {{0, 0}}, 0, 1, {0, 0}},
  };
  for (const Case& c : cases) {
    // Only the first value of a pair is free. For 5, 7, 6 the 5 is taken as the start, 7 is a gap,
    // and 6 is a repeat because it lies below the 7 already seen.
    ValueSequenceCheck check(2, ValueSequenceCheck::Start::kAnywhere);
    for (const auto& [index, value] : c.values) check.Accept(index, value);
    EXPECT_EQ(check.gaps(), c.gaps) << c.what;
    EXPECT_EQ(check.repeats(), c.repeats) << c.what;
    EXPECT_EQ(check.firsts(), c.firsts) << c.what;
  }
  ValueSequenceCheck from_one(1);
  from_one.Accept(0, 7);
  // A gap is one jump, not the number of values missing: 1 to 6 are absent here and the count is
  // 1. The first value is kept in this mode too.
  EXPECT_EQ(from_one.gaps(), 1);
  EXPECT_EQ(from_one.firsts(), (std::vector<int64_t>{7}));
}

// Builds a value that passes the check for a pair the plan holds. AuxWord is computed from the
// value and AuxStamp from the value and the record, so a test that wants another value must build
// a new one: changing the value alone would add a second fault.
CachedValue GoodValue(int32_t record, int32_t field, int32_t value) {
  return CachedValue{record,
                     field,
                     krelsub::demo::kDemoCacheType,
                     krelsub::demo::kDemoValueSize,
                     value,
                     krelsub::demo::DemoAuxWord(value),
                     1,
                     krelsub::demo::DemoAuxStamp(value, record),
                     _XUSTS{1700000000, 5}};
}

TEST(KrelsubTool, CachedValueCheckFindsEachKindOfFault) {
  const SubscriberPlan plan{"c", 10, 5, 2, 0, true};
  struct Case {
    const char* what;
    // Spoils one property of an otherwise right value. The lambdas capture nothing, which is what
    // lets them convert to a plain function pointer.
    void (*spoil)(CachedValue*);
    const char* fault_part;
  };
  const Case cases[] = {
      {"foreign pair", [](CachedValue* v) { v->record = 9; }, "not held"},
      {"cache type", [](CachedValue* v) { v->cache_type = 3; }, "cache type 3"},
      {"size", [](CachedValue* v) { v->size = 2; }, "size 2"},
      {"AuxWord", [](CachedValue* v) { v->aux_word = 0; }, "AuxWord"},
      {"AuxStamp", [](CachedValue* v) { v->aux_stamp.Microseconds = 0; }, "AuxStamp"},
      {"quality", [](CachedValue* v) { v->quality = -1; }, "quality -1"},
      {"time stamp", [](CachedValue* v) { v->time_stamp.Seconds = 0; }, "time stamp"},
      {"value skipped", [](CachedValue* v) { *v = GoodValue(v->record, v->field, 3); },
       "values lost"},
      {"value again", [](CachedValue* v) { *v = GoodValue(v->record, v->field, 1); },
       "read twice"},
  };
  for (const Case& c : cases) {
    CachedValueCheck check(plan);
    // Value 1 of 12:2 goes in first and makes 2 the next one due. The two sequence cases rely on
    // it: a 3 skips the 2, and a 1 has been read already.
    check.Take(GoodValue(12, 2, 1));
    CachedValue v = GoodValue(12, 2, 2);
    c.spoil(&v);
    check.Take(v);
    krelsub::demo::SubscriberReport report;
    check.Report(&report);
    // A faulty value still counts as read, and it counts as one fault; the report keeps the text
    // of the first.
    EXPECT_EQ(report.cache_read, 2u) << c.what;
    EXPECT_EQ(report.cache_faults, 1u) << c.what;
    EXPECT_NE(report.first_cache_fault.find(c.fault_part), std::string::npos)
        << c.what << ": " << report.first_cache_fault;
  }
  CachedValueCheck clean(plan);
  for (int32_t v = 1; v <= 3; ++v) clean.Take(GoodValue(14, 1, v));
  clean.Take(GoodValue(10, 2, 1));
  krelsub::demo::SubscriberReport report;
  clean.Report(&report);
  EXPECT_EQ(report.cache_faults, 0u);
  EXPECT_EQ(report.cache_read, 4u);
  // Five records of two fields make ten entries. 14:1 is (14 - 10) * 2 + 0 = 8 and 10:2 is 0 * 2 +
  // 1 = 1; the pairs never read stay at 0.
  std::vector<int64_t> last(10, 0);
  last[8] = 3;  // 14:1
  last[1] = 1;  // 10:2
  EXPECT_EQ(report.cache_last, last);
}

// The reconnected cacher's values, read in the process and judged by the
// server. Pairs 10:1, 10:2, 11:1, 11:2; the kill came after values 3, 0, 2
// and 5 of them, the reconnect after 6, 2, 2 and 5, the run ended after 9,
// 4, 2 and 5. The killed process may have read any part of what was queued
// before it died, so the heir may begin a pair anywhere up to one past the
// kill's value.
struct HeirCase {
  const char* what;
  // (pair index, value) as read, in order.
  std::vector<std::pair<int32_t, int32_t>> reads;
  // Empty for a run that passes, else a part of one fault line.
  const char* fault_part;
};

// Flattens a list per pair into one sequence of (index, value). The order within a pair is kept,
// the only order the sequence check looks at, since it follows each pair by itself.
std::vector<std::pair<int32_t, int32_t>> Reads(
    std::initializer_list<std::pair<int32_t, std::vector<int32_t>>> per_pair) {
  std::vector<std::pair<int32_t, int32_t>> reads;
  for (const auto& [index, values] : per_pair) {
    for (int32_t v : values) reads.emplace_back(index, v);
  }
  return reads;
}

TEST(KrelsubTool, HeirCacheCheckWantsEveryValueQueuedAfterTheKillInOrder) {
  const SubscriberPlan plan{"heir", 10, 2, 2, 0, true};
  RestartMarks marks;
  // By pair index: 10:1, 10:2, 11:1, 11:2. The last two stand at the same value at the kill, at
  // the reconnect and at the end, so nothing of them was queued after the kill and reading none of
  // them is no fault.
  marks.last_at_kill = {3, 0, 2, 5};
  marks.last_at_reconnect = {6, 2, 2, 5};
  marks.reconnected = true;
  const std::vector<int64_t> last_sent = {9, 4, 2, 5};
  // 10:2 had no value before the kill and four by the end, so the killed process can't have taken
  // any of them, and a passing run reads 1 to 4 in full.
  const std::vector<int32_t> p1 = {1, 2, 3, 4};
  const HeirCase cases[] = {
      {"from the first unread value", Reads({{0, {3, 4, 5, 6, 7, 8, 9}}, {1, p1}, {3, {5}}}), ""},
      {"from the first value after the kill",
       Reads({{0, {4, 5, 6, 7, 8, 9}}, {1, p1}}), ""},
      {"everything, the killed process having read nothing",
       Reads({{0, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {1, p1}, {2, {1, 2}}, {3, {1, 2, 3, 4, 5}}}), ""},
      {"a gap", Reads({{0, {3, 4, 6, 7, 8, 9}}, {1, p1}}), "values lost"},
      {"a repeat", Reads({{0, {3, 4, 4, 5, 6, 7, 8, 9}}, {1, p1}}), "read twice"},
      {"out of order", Reads({{0, {4, 5, 6, 7, 8, 9}}, {1, {1, 3, 2, 4}}}), "faulty cached values"},
      {"a value queued while down missing",
       Reads({{0, {5, 6, 7, 8, 9}}, {1, p1}}), "10:1 read from 5 on, queued after the kill from 4"},
      {"a pair queued while down never read", Reads({{0, {4, 5, 6, 7, 8, 9}}}),
       "10:2 read nothing, queued after the kill 1 to 4"},
      {"the last value missing", Reads({{0, {4, 5, 6, 7, 8}}, {1, p1}}),
       "10:1 ends with 8, the last one queued is 9"},
  };
  for (const HeirCase& c : cases) {
    // The heir may start in the middle of a pair's count, so the check must not demand a 1 first.
    // Whether the start was early enough is settled afterwards by CheckHeirCache, which compares
    // the report's first values with the marks at the kill.
    CachedValueCheck check(plan, ValueSequenceCheck::Start::kAnywhere);
    for (const auto& [index, value] : c.reads) {
      const Pair p = krelsub::demo::PairAt(plan, index);
      check.Take(GoodValue(p.record, p.field, value));
    }
    krelsub::demo::SubscriberReport report;
    check.Report(&report);
    const HeirCacheVerdict verdict = krelsub::demo::CheckHeirCache(plan, marks, last_sent, report);
    std::string faults;
    for (const std::string& f : verdict.faults) faults += f + "\n";
    if (*c.fault_part == '\0') {
      EXPECT_TRUE(verdict.faults.empty()) << c.what << ":\n" << faults;
      // Each value read belongs to exactly one of three spans: up to the kill, between kill and
      // reconnect, or later. The three must therefore add up to the number read.
      EXPECT_EQ(verdict.unread_at_kill + verdict.while_down + verdict.after, report.cache_read)
          << c.what;
    } else {
      // Only one fault line needs to contain the text; a case may bring up others as well.
      EXPECT_NE(faults.find(c.fault_part), std::string::npos) << c.what << ":\n" << faults;
    }
  }

  // The first case in detail: 3 of 10:1 and 5 of 11:2 were still unread at
  // the kill; 4 to 6 of 10:1 and 1, 2 of 10:2 were queued while down.
  CachedValueCheck check(plan, ValueSequenceCheck::Start::kAnywhere);
  for (const auto& [index, value] : cases[0].reads) {
    const Pair p = krelsub::demo::PairAt(plan, index);
    check.Take(GoodValue(p.record, p.field, value));
  }
  krelsub::demo::SubscriberReport report;
  check.Report(&report);
  HeirCacheVerdict verdict = krelsub::demo::CheckHeirCache(plan, marks, last_sent, report);
  // The last 5 are 7 to 9 of 10:1 and 3, 4 of 10:2, queued after the reconnect. 2 + 5 + 5 are the
  // 12 values of this case.
  EXPECT_EQ(verdict.unread_at_kill, 2u);
  EXPECT_EQ(verdict.while_down, 5u);
  EXPECT_EQ(verdict.after, 5u);

  // A report whose count or size does not fit its values is no pass.
  report.cache_read += 1;
  verdict = krelsub::demo::CheckHeirCache(plan, marks, last_sent, report);
  ASSERT_EQ(verdict.faults.size(), 1u);
  EXPECT_NE(verdict.faults[0].find("span 12"), std::string::npos) << verdict.faults[0];
  // Now there are three first values for four last ones. The count is still off by one, yet a
  // single fault is expected: lists of the wrong size are reported alone, before anything is
  // worked out from them.
  report.cache_first.pop_back();
  verdict = krelsub::demo::CheckHeirCache(plan, marks, last_sent, report);
  ASSERT_EQ(verdict.faults.size(), 1u);
  EXPECT_NE(verdict.faults[0].find("for 3 and 4 pairs of 4"), std::string::npos)
      << verdict.faults[0];
}

TEST(KrelsubTool, ReportSurvivesFormatAndParse) {
  krelsub::demo::SubscriberReport r;
  r.wakes = 4676;
  r.timeouts = 2;
  r.collects = 4672;
  r.unwoken_collects = 1;
  r.reported_pairs = 264111;
  r.foreign_pairs = 3;
  r.bad_codes = 4;
  // Includes 0 and the largest 64-bit number, so neither a dropped zero nor a parse through a
  // signed type would go unnoticed.
  r.latencies_ns = {51700, 287100, 0, 18446744073709551615ull};
  r.seen_hex = "0f3a";
  r.cache_read = 28394;
  r.cache_faults = 1;
  r.first_cache_fault = "value 17 for 107:1\nafter 15";
  r.cache_first = {0, 3, 1};
  r.cache_last = {0, 5, 2147483647};
  const std::optional<krelsub::demo::SubscriberReport> back =
      krelsub::demo::ParseReport(krelsub::demo::FormatReport(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->wakes, r.wakes);
  EXPECT_EQ(back->timeouts, r.timeouts);
  EXPECT_EQ(back->collects, r.collects);
  EXPECT_EQ(back->unwoken_collects, r.unwoken_collects);
  EXPECT_EQ(back->reported_pairs, r.reported_pairs);
  EXPECT_EQ(back->foreign_pairs, r.foreign_pairs);
  EXPECT_EQ(back->bad_codes, r.bad_codes);
  EXPECT_EQ(back->latencies_ns, r.latencies_ns);
  EXPECT_EQ(back->seen_hex, r.seen_hex);
  EXPECT_EQ(back->cache_read, r.cache_read);
  EXPECT_EQ(back->cache_faults, r.cache_faults);
  // A newline in the fault text would end its line early.
  EXPECT_EQ(back->first_cache_fault, "value 17 for 107:1 after 15");
  EXPECT_EQ(back->cache_first, r.cache_first);
  EXPECT_EQ(back->cache_last, r.cache_last);

  // A report without any values must parse too, with its lists coming back empty and not as one
  // entry of 0.
  const krelsub::demo::SubscriberReport empty;
  const auto empty_back = krelsub::demo::ParseReport(krelsub::demo::FormatReport(empty));
  ASSERT_TRUE(empty_back.has_value());
  EXPECT_TRUE(empty_back->latencies_ns.empty());
  EXPECT_TRUE(empty_back->cache_last.empty());
}

TEST(KrelsubTool, ParseReportRefusesBrokenReports) {
  const std::string good = krelsub::demo::FormatReport(krelsub::demo::SubscriberReport{});
  // Cuts the closing line off a report that is valid otherwise, so the missing end is the sole
  // reason to refuse it. This is how a report that broke off halfway is told from a whole one.
  const std::string without_end = good.substr(0, good.rfind("end"));
  // No end line, a value that is no number or is negative, an unknown key, a bad item in a list, a
  // second number where one belongs, and text after the end.
  const char* broken[] = {"", "wakes 1\n", "wakes x\nend\n", "wakes -1\nend\n",
                          "bogus 1\nend\n", "latency 1 2 z\nend\n", "wakes 1 2\nend\n",
                          "end extra\n"};
  EXPECT_FALSE(krelsub::demo::ParseReport(without_end).has_value());
  for (const char* text : broken) {
    EXPECT_FALSE(krelsub::demo::ParseReport(text).has_value()) << text;
  }
}

TEST(KrelsubTool, ParsePairTextTakesSignedNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<Pair> expected;
  };
  // Only the form and the 32-bit range are checked: 2147483647 passes and 2147483648 doesn't.
  // Negative numbers parse, and whether a plan holds such a pair is left to others. A leading
  // blank, a plus sign and trailing text are refused.
  const Case cases[] = {
      {"5:1", Pair{5, 1}},
      {"0:-3", Pair{0, -3}},
      {"2097151:2147483647", Pair{2097151, 2147483647}},
      {"-1:1", Pair{-1, 1}},
      {"5", std::nullopt},
      {":1", std::nullopt},
      {"5:", std::nullopt},
      {"a:1", std::nullopt},
      {"5:1x", std::nullopt},
      {"5:1:2", std::nullopt},
      {" 5:1", std::nullopt},
      {"+5:1", std::nullopt},
      {"5:2147483648", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(krelsub::ParsePairText(c.text), c.expected) << c.text;
  }
}

TEST(KrelsubTool, ParseUnsignedTakesPlainDecimalsOnly) {
  struct Case {
    const char* text;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {
      {"0", 0u},           {"10", 10u},         {"4294967295", 4294967295u},
      {"4294967296", {}},  {"", {}},            {"-1", {}},
      {"+1", {}},          {" 1", {}},          {"1 ", {}},
      {"1x", {}},          {"99999999999999999999999", {}},
  };
  for (const Case& c : cases) {
    // 7 is not among the expected results, so a call that reports success without writing the
    // value is caught. After a refusal the test asks nothing of the value.
    uint32_t value = 7;
    EXPECT_EQ(krelsub::ParseUnsigned(c.text, &value), c.expected.has_value()) << c.text;
    if (c.expected) {
      EXPECT_EQ(value, *c.expected) << c.text;
    }
  }
  // The group edges: no comma up to 999, the first at 1000, a leading group of two digits, and the
  // largest 64-bit number.
  EXPECT_EQ(krelsub::Grouped(0), "0");
  EXPECT_EQ(krelsub::Grouped(999), "999");
  EXPECT_EQ(krelsub::Grouped(1000), "1,000");
  EXPECT_EQ(krelsub::Grouped(20470876), "20,470,876");
  EXPECT_EQ(krelsub::Grouped(18446744073709551615ull), "18,446,744,073,709,551,615");
}

TEST(KrelsubTool, JsonQuotedEscapesWhatJsonForbidsAndKeepsValidUtf8) {
  struct Case {
    // A std::string with an explicit length where needed, because one case has a zero byte inside
    // and a plain C string would end there.
    std::string text;
    const char* json;
  };
  // JSON forbids raw control characters only below 0x20, so 0x7F passes unescaped. In the last row
  // the literal is split because the a would otherwise be read as a further hex digit of \xFF.
  const Case cases[] = {
      {"", "\"\""},
      {"/tmp/cache", "\"/tmp/cache\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\b\f", "\"\\t\\n\\r\\b\\f\""},
      {std::string("\x01\x1F\x7F", 3), "\"\\u0001\\u001F\x7F\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      // Valid UTF-8 of two, three and four bytes passes as it is.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // A lone continuation byte, a cut sequence, an overlong '/', a
      // surrogate and a code point past U+10FFFF: each bad byte is U+FFFD.
      {"\x80", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xFF" "a", "\"\xEF\xBF\xBD" "a\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(krelsub::JsonQuoted(c.text), c.json) << c.text;
  }
}

tagKrelSubscriptionInfoV2 SampleInfo() {
  tagKrelSubscriptionInfoV2 info{};
  info.TotalSubscribers = 3;
  info.MaxSubscribers = 100;
  info.TotalRecordFieldPairs = 1234;
  // Less than the total above on purpose: this limit is per subscriber, the total is over all of
  // them, so 1234 against 500 is no contradiction.
  info.MaxRecordFieldPairs = 500;
  info.TotalReservedMem = 18205420;
  info.Timeout = 60;
  info.CachedFileSize = 2048;
  // The quotes in the folder name make both outputs show that they escape it. The braces above
  // have zeroed the structure, and strcpy adds the terminator.
  std::strcpy(info.CachedLocation, "/var/cache/\"krel\"");
  info.StopQueuingFileSize = 4294967295u;
  return info;
}

TEST(KrelsubTool, RegionInfoJsonNamesEveryFieldOnce) {
  // Compares the whole text, so the order of the fields, the lack of blanks and the final newline
  // are fixed as well.
  EXPECT_EQ(krelsub::RegionInfoJson(SampleInfo()),
            "{\"TotalSubscribers\":3,\"MaxSubscribers\":100,\"TotalRecordFieldPairs\":1234,"
            "\"MaxRecordFieldPairs\":500,\"TotalReservedMem\":18205420,\"Timeout\":60,"
            "\"CachedFileSize\":2048,\"CachedLocation\":\"/var/cache/\\\"krel\\\"\","
            "\"StopQueuingFileSize\":4294967295}\n");
}

TEST(KrelsubTool, RegionInfoTextShowsUseAgainstLimits) {
  const std::string text = krelsub::RegionInfoText(SampleInfo());
  // Each line is looked for on its own, so their order is not tested. The 50,000 doesn't come from
  // the structure, which has a pair limit per subscriber only.
  for (const char* line : {
           "  subscribers       3 in use of 100\n",
           "  pairs             1,234 in use of 50,000, at most 500 per subscriber\n",
           "  region size       18,205,420 bytes\n",
           "  default time-out  60 minutes\n",
           "  cache file size   2,048 KiB per queue\n",
           "  cache folder      \"/var/cache/\\\"krel\\\"\"\n",
           "  queuing stops at  4,294,967,295 KiB per queue\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
}

TEST(KrelsubTool, RegionInfoReadsTheFolderNoFurtherThanItsField) {
  // A folder field without its terminator: the text stops at the field's
  // end, not in StopQueuingFileSize behind it.
  tagKrelSubscriptionInfoV2 info = SampleInfo();
  std::memset(info.CachedLocation, 'c', sizeof info.CachedLocation);
  // Four equal bytes, so the number reads as AAAA in memory whatever the byte order. Printed
  // properly it is decimal and has no letter, so a capital A in the output can only come from
  // reading on past the folder.
  info.StopQueuingFileSize = 0x41414141;  // "AAAA"
  const std::string json = krelsub::RegionInfoJson(info);
  // 260 characters, the full width of the field, followed at once by the closing quote: neither
  // cut short nor run over.
  const std::string folder = "\"CachedLocation\":\"" + std::string(260, 'c') + "\",";
  EXPECT_NE(json.find(folder), std::string::npos) << json;
  EXPECT_EQ(json.find('A'), std::string::npos) << json;
  EXPECT_EQ(krelsub::RegionInfoText(info).find('A'), std::string::npos);
}

TEST(KrelsubTool, ServerOptionsTakeSecondsAndSweepInAnyOrder) {
  struct Case {
    std::vector<const char*> args;
    std::optional<std::pair<uint32_t, uint32_t>> expected;  // run, sweep
  };
  // Without arguments the run time is 0 and the sweep 10. A repeated --sweep is allowed and the
  // last one wins, but a second run time is refused, and so is a --sweep with no number after it.
  const Case cases[] = {
      {{}, std::pair{0u, 10u}},
      {{"5"}, std::pair{5u, 10u}},
      {{"--sweep", "0"}, std::pair{0u, 0u}},
      {{"7", "--sweep", "2"}, std::pair{7u, 2u}},
      {{"--sweep", "2", "7"}, std::pair{7u, 2u}},
      {{"--sweep", "1", "--sweep", "3"}, std::pair{0u, 3u}},
      {{"--sweep"}, std::nullopt},
      {{"--sweep", "x"}, std::nullopt},
      {{"--sweep", "-1"}, std::nullopt},
      {{"5", "6"}, std::nullopt},
      {{"-5"}, std::nullopt},
      {{"--sweeps", "1"}, std::nullopt},
      {{"5", "--sweep"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto options =
        krelsub::ParseServerOptions(static_cast<int>(c.args.size()), c.args.data());
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    ASSERT_EQ(options.has_value(), c.expected.has_value()) << shown;
    if (!options) continue;
    EXPECT_EQ(options->run_seconds, c.expected->first) << shown;
    EXPECT_EQ(options->sweep_seconds, c.expected->second) << shown;
  }
}

TEST(KrelsubTool, SaveTargetSplitsFileIntoFolderAndName) {
  struct Case {
    const char* file;
    const char* folder;  // nullptr: refused
    const char* name;
  };
  // The split is at the last slash. A bare name gets the folder ".", and a file in the root keeps
  // "/" as its folder, not an empty text. An empty name, "." and ".." can't name a file and are
  // refused, while ".hidden" can.
  const Case cases[] = {
      {"image.dat", ".", "image.dat"},
      {"out/image.dat", "out", "image.dat"},
      {"/image.dat", "/", "image.dat"},
      {"/a/b/image.dat", "/a/b", "image.dat"},
      {"./.hidden", ".", ".hidden"},
      {"", nullptr, nullptr},
      {"out/", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {".", nullptr, nullptr},
      {"out/..", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto target = krelsub::SplitSaveTarget(c.file);
    ASSERT_EQ(target.has_value(), c.folder != nullptr) << c.file;
    if (!target) continue;
    EXPECT_EQ(target->folder, c.folder) << c.file;
    EXPECT_EQ(target->name, c.name) << c.file;
  }
  // The root already ends in a slash and must not get a second one. The six X at the end are the
  // form mkdtemp expects and replaces, as in the ab12CD below.
  EXPECT_EQ(krelsub::PrivateFolderTemplate("/"), "/.krelsub-save.XXXXXX");
  EXPECT_EQ(krelsub::PrivateFolderTemplate("out"), "out/.krelsub-save.XXXXXX");
  EXPECT_EQ(krelsub::LibrarySavedFile("out/.krelsub-save.ab12CD"),
            "out/.krelsub-save.ab12CD/Subscriptions/KrelSubscription.dat");
}

TEST(KrelsubTool, LibraryTakesSavedFileNamesUpTo255Characters) {
  // The library's name is the folder and 35 more characters.
  const std::string suffix = "/Subscriptions/KrelSubscription.dat";
  // The lengths below rest on this number: 220 + 35 is 255, the longest name taken, and 221 gives
  // 256.
  ASSERT_EQ(suffix.size(), 35u);
  EXPECT_TRUE(krelsub::LibraryTakesSavedFile(std::string(220, 'a')));
  EXPECT_FALSE(krelsub::LibraryTakesSavedFile(std::string(221, 'a')));
  EXPECT_EQ(krelsub::LibrarySavedFile(std::string(220, 'a')).size(), 255u);
}


// The crash run's verdict on cached values: each case is a server log and
// the caching subscribers' logs, with what must be found. Subscriber 0's
// checked pairs are (0, F), values numbered per field.
TEST(KrelsubTool, StressVerdictFindsEveryLossAndExcusesOnlyWhatAKillCut) {
  struct Case {
    const char* what;
    const char* server;
    std::vector<std::string> subscribers;
    // checked counts the values read, misread ones included, so a value read twice gives 2. lost
    // are values whose report returned but which nobody read, and excused are those that a
    // subscriber killed in a take may have carried off.
    uint64_t checked, lost, misread, excused;
  };
  // A server log that starts again after an update with no d behind it was killed in that report:
  // the value may be read or missing, and neither counts. A subscriber log that starts again right
  // after a g was killed in a take, which excuses one value: with 1 read and 2 and 3 missing, 2 is
  // excused and 3 is lost.
  const Case cases[] = {
      {"every value read once, in order", "s\nu 0 1 1\nd\nu 0 2 1\nd\nu 0 1 2\nd\ne\n",
       {"s\ng\nv 0 1 1\ng\nv 0 2 1\ng\nv 0 1 2\ng\ne\n"}, 3, 0, 0, 0},
      {"a value never read", "s\nu 0 1 1\nd\nu 0 1 2\nd\ne\n", {"s\ng\nv 0 1 1\ne\n"}, 1, 1, 0,
       0},
      {"a value read twice", "s\nu 0 1 1\nd\ne\n", {"s\nv 0 1 1\nv 0 1 1\ne\n"}, 2, 0, 1, 0},
      {"values out of order", "s\nu 0 1 1\nd\nu 0 1 2\nd\ne\n", {"s\nv 0 1 2\nv 0 1 1\ne\n"}, 2,
       0, 1, 0},
      {"a value never reported", "s\nu 0 1 1\nd\ne\n", {"s\nv 0 1 1\nv 0 1 2\ne\n"}, 2, 0, 1, 0},
      {"the server killed before its report returned: the value may be missing",
       "s\nu 0 1 1\nd\nu 0 1 2\ns\nu 0 1 3\nd\ne\n", {"s\nv 0 1 1\nv 0 1 3\ne\n"}, 2, 0, 0, 0},
      {"... or be there", "s\nu 0 1 1\nd\nu 0 1 2\ns\nu 0 1 3\nd\ne\n",
       {"s\nv 0 1 1\nv 0 1 2\nv 0 1 3\ne\n"}, 3, 0, 0, 0},
      {"a report that returned is never excused by a later kill",
       "s\nu 0 1 1\nd\nu 0 1 2\nd\ns\nu 0 1 3\nd\ne\n", {"s\nv 0 1 1\nv 0 1 3\ne\n"}, 2, 1, 0,
       0},
      {"a subscriber killed in a take: the next value may be gone",
       "s\nu 0 1 1\nd\nu 0 1 2\nd\nu 0 1 3\nd\ne\n", {"s\ng\nv 0 1 1\ng\ns\ng\nv 0 1 3\ne\n"},
       2, 0, 0, 1},
      {"... but only the next one", "s\nu 0 1 1\nd\nu 0 1 2\nd\nu 0 1 3\nd\ne\n",
       {"s\ng\nv 0 1 1\ng\ns\ne\n"}, 1, 1, 0, 1},
      {"a take that ended normally excuses nothing", "s\nu 0 1 1\nd\nu 0 1 2\nd\ne\n",
       {"s\ng\nv 0 1 1\ng\ne\n"}, 1, 1, 0, 0},
      {"a kill outside a take excuses nothing", "s\nu 0 1 1\nd\nu 0 1 2\nd\ne\n",
       {"s\ng\nv 0 1 1\ns\ne\n"}, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const krelsub::stress::CacheVerdict v = krelsub::stress::CheckCachedValues(c.server, c.subscribers);
    EXPECT_EQ(v.checked, c.checked);
    EXPECT_EQ(v.lost, c.lost);
    EXPECT_EQ(v.misread, c.misread);
    EXPECT_EQ(v.excused, c.excused);
    // Fault texts appear exactly when something was lost or misread; an excused value alone adds
    // none.
    EXPECT_EQ(v.faults.empty(), c.lost == 0 && c.misread == 0);
  }
}

// Fed in pieces that cut lines anywhere, the meter counts as if fed whole.
TEST(KrelsubTool, StressLogMeterCountsAcrossIncarnationsAndCutLines) {
  // The o lines are running totals that begin again with each s, so the last total of each
  // incarnation is added: 512 + 256 = 768, not the sum of the three lines. The longest time is the
  // greater of 900 and 1200, across the restart.
  const std::string log =
      "s\no 256\nt 900\nv 0 1 1\no 512\ns\no 256\nt 1200\nerror step 3 -5\nv 0 1 2\n";
  // Pieces of one byte, of three, and the whole log at once. The meter has to keep an unfinished
  // line until the rest arrives, or it would count the start of a number as the number.
  for (size_t piece : {size_t{1}, size_t{3}, log.size()}) {
    krelsub::stress::LogMeter meter;
    // substr shortens the last piece when fewer bytes are left, so no length has to be worked out
    // here.
    for (size_t at = 0; at < log.size(); at += piece) meter.Feed(log.substr(at, piece));
    EXPECT_EQ(meter.operations(), 768u);
    EXPECT_EQ(meter.values(), 2u);
    EXPECT_EQ(meter.longest_ns(), 1200);
    EXPECT_EQ(meter.errors(), std::vector<std::string>{"error step 3 -5"});
  }
}

}  // namespace
