// The region checker and the repair after a take-over, on a laid-out
// region in a plain buffer: sound regions pass and stay as they are, each
// kind of damage is found and named, and each leftover of a change cut
// short is repaired.
#include "region/region_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "region/field_chains.h"
#include "region/pair_transactions.h"
#include "region/region_repair.h"
#include "region/subscriber_slot.h"
#include "region/slot_allocator.h"
#include "subscriber/KrelField.h"
#include "support/plain_region.h"

namespace krel {
namespace {

using test::PlainRegion;
using test::SubscriberCounts;

constexpr uint32_t kSubscribers = 4;
constexpr uint32_t kPairsEach = 8;
// A field slot the sample never uses.
constexpr int32_t kUnusedSlot = 31;

bool BitIsFree(const uint32_t* bitmap, int32_t index) {
  return (bitmap[index / 32] >> (index % 32) & 1u) != 0;
}

// Subscribers 0, 1 and 2 active, 3 free. Pairs, in the order added:
//   a = sub 0 (10, 1)   b = sub 0 (10, 5)   c = sub 0 (11, 2)
//   d = sub 1 (10, 5)   e = sub 1 (12, 0)   f = sub 2 (10, 5)
// Record 10's list: a, b; b's same-field chain: b, f, d. Subscriber
// chains: 0: c, b, a; 1: e, d; 2: f.
class Sample {
 public:
  Sample() : region(kSubscribers, kPairsEach), counts(region.view()) {
    for (int32_t s = 0; s < 3; ++s) region.ActivateSubscriber(s);
    a = Add(0, 10, 1);
    b = Add(0, 10, 5);
    c = Add(0, 11, 2);
    d = Add(1, 10, 5);
    e = Add(1, 12, 0);
    f = Add(2, 10, 5);
  }
  ~Sample() {
    // Damaged regions are not walked again by the objects' release.
    for (auto& field : fields) field->SetOwnsSlot(false);
  }

  RegionView view() const { return region.view(); }
  KrelSubscriptionHeader* header() const { return region.header(); }
  KrelFieldStruct* slot(const KrelField* field) const {
    return view().FieldAt(field->GetFieldStruct());
  }
  BasedOffset at(const KrelField* field) const { return field->GetFieldStruct(); }
  int32_t index(const KrelField* field) const { return field->GetFieldIndex(); }

  // A pair added as a subscription would, but without raising the record's
  // SubscriberCounter: an add cut short before its last step.
  KrelField* AddUncounted(int32_t sub, int32_t record, int32_t tag) {
    fields.push_back(std::make_unique<KrelField>(view(), tag, sub, shm, 0, true));
    EXPECT_EQ(fields.back()->AddToRecordArray(record), 0u);
    return fields.back().get();
  }

  PlainRegion region;
  SharedMemory shm;
  SubscriberCounts counts;
  std::vector<std::unique_ptr<KrelField>> fields;
  KrelField *a, *b, *c, *d, *e, *f;

 private:
  KrelField* Add(int32_t sub, int32_t record, int32_t tag) {
    fields.push_back(std::make_unique<KrelField>(view(), tag, sub, shm, 0, true));
    EXPECT_EQ(fields.back()->AddToRecordArray(record), 0u);
    counts.Gained(sub, record);
    return fields.back().get();
  }
};

TEST(RegionCheck, SoundRegionsPass) {
  {
    PlainRegion empty(kSubscribers, kPairsEach);
    const RegionCheckReport report = CheckRegion(empty.view());
    EXPECT_TRUE(report.ok) << report.problem;
    EXPECT_EQ(report.kind, RegionProblem::kNone);
    EXPECT_TRUE(report.problem.empty());
  }
  {
    Sample sample;
    const RegionCheckReport report = CheckRegion(sample.view());
    EXPECT_TRUE(report.ok) << report.problem;
  }
}

// What the server's release and the key check leave in a free subscriber
// slot is not damage.
TEST(RegionCheck, FreeSubscriberSlotsMayCarryTheReleasedStates) {
  for (int16_t state : {kSlotFree, kSlotSweptByServer, kSlotInvalidated}) {
    Sample sample;
    sample.view().SubscriberSlot(3)->State = state;
    const RegionCheckReport report = CheckRegion(sample.view());
    EXPECT_TRUE(report.ok) << "State " << state << ": " << report.problem;
  }
}

TEST(RegionCheck, EachKindOfDamageIsFoundAndNamed) {
  struct Case {
    const char* what;
    void (*damage)(Sample& s);
    RegionProblem kind;
  };
  const Case cases[] = {
      {"section offset moved", [](Sample& s) { s.header()->FieldListPointer += 28; },
       RegionProblem::kHeader},
      {"CachedLocation without its NUL",
       [](Sample& s) { std::memset(s.header()->CachedLocation, 'x', kCachedLocationSize); },
       RegionProblem::kHeader},
      {"CachedFileSize below its least", [](Sample& s) { s.header()->CachedFileSize = 1023; },
       RegionProblem::kHeader},
      {"subscriber hint past the slots",
       [](Sample& s) { s.header()->NextSubscriberIndex = kSubscribers; }, RegionProblem::kHint},
      {"field hint below 0", [](Sample& s) { s.header()->NextFieldIndex = -1; },
       RegionProblem::kHint},
      {"subscriber slot in use without a process",
       [](Sample& s) { s.view().SubscriberSlot(1)->ProcessId = 0; }, RegionProblem::kSlotContent},
      {"subscriber name without its NUL",
       [](Sample& s) { std::memset(s.view().SubscriberSlot(0)->SubscriberName, 'n', 32); },
       RegionProblem::kSlotContent},
      {"two active subscriptions of one name (case aside)",
       [](Sample& s) {
         std::strcpy(s.view().SubscriberSlot(0)->SubscriberName, "Pump7");
         std::strcpy(s.view().SubscriberSlot(2)->SubscriberName, "PUMP7");
       },
       RegionProblem::kSlotContent},
      {"IsCacheOn neither 0 nor 1", [](Sample& s) { s.view().SubscriberSlot(2)->IsCacheOn = 7; },
       RegionProblem::kSlotContent},
      {"subscriber slot in use that the server is taking away",
       [](Sample& s) { s.view().SubscriberSlot(1)->State = kSlotSweptByServer; },
       RegionProblem::kTakenByServer},
      {"subscriber bitmap: extra bit cleared",
       [](Sample& s) { s.view().SubscriberBitmap()[0] &= ~(1u << 31); }, RegionProblem::kBitmap},
      {"field bitmap: extra word's bit cleared",
       [](Sample& s) { s.view().FieldBitmap()[1] &= ~1u; }, RegionProblem::kBitmap},
      {"TotalSubscribers one too many", [](Sample& s) { s.header()->TotalSubscribers += 1; },
       RegionProblem::kCounter},
      {"TotalRecordFieldPairs one too few",
       [](Sample& s) { s.header()->TotalRecordFieldPairs -= 1; }, RegionProblem::kCounter},
      {"a subscriber's TotalRecordField off",
       [](Sample& s) { s.view().SubscriberSlot(1)->TotalRecordField = 3; },
       RegionProblem::kCounter},
      {"a record's SubscriberCounter one too few",
       [](Sample& s) { s.view().Record(10)->SubscriberCounter = 2; }, RegionProblem::kCounter},
      {"a record without slots with a SubscriberCounter",
       [](Sample& s) { s.view().Record(13)->SubscriberCounter = 1; }, RegionProblem::kCounter},
      {"free field slot with a stray byte",
       [](Sample& s) { s.view().FieldSlot(kUnusedSlot)->Reserved25 = 1; },
       RegionProblem::kFreeSlotNotZero},
      {"free subscriber slot with a process",
       [](Sample& s) { s.view().SubscriberSlot(3)->ProcessId = 5; },
       RegionProblem::kFreeSlotNotZero},
      {"subscriber slot in use but not active",
       [](Sample& s) { s.view().SubscriberSlot(2)->State = kSlotFree; },
       RegionProblem::kSubscriberState},
      {"NextPointer not at a slot start",
       [](Sample& s) { s.slot(s.a)->NextPointer = s.at(s.b) + 4; }, RegionProblem::kBadOffset},
      {"SubNextPointer past the field slots",
       [](Sample& s) { s.slot(s.c)->SubNextPointer = s.header()->TotalReservedMem; },
       RegionProblem::kBadOffset},
      {"record head inside the record table",
       [](Sample& s) { s.view().Record(12)->FirstFieldEntry = kHeaderSize; },
       RegionProblem::kBadOffset},
      {"SamePointer to a free slot",
       [](Sample& s) { s.slot(s.e)->SamePointer = s.view().FieldOffset(kUnusedSlot); },
       RegionProblem::kFreeSlotLinked},
      {"record list with a cycle", [](Sample& s) { s.slot(s.b)->NextPointer = s.at(s.a); },
       RegionProblem::kCycle},
      {"same-field chain with a cycle", [](Sample& s) { s.slot(s.d)->SamePointer = s.at(s.b); },
       RegionProblem::kCycle},
      {"subscriber chain with a cycle", [](Sample& s) { s.slot(s.a)->SubNextPointer = s.at(s.c); },
       RegionProblem::kCycle},
      {"slot on two subscriber chains", [](Sample& s) { s.slot(s.f)->SubNextPointer = s.at(s.d); },
       RegionProblem::kTwoChains},
      {"slot on two record lists", [](Sample& s) { s.slot(s.e)->NextPointer = s.at(s.c); },
       RegionProblem::kTwoChains},
      {"record list out of order", [](Sample& s) { s.slot(s.a)->FieldId = 7; },
       RegionProblem::kOrder},
      {"record list with a field twice", [](Sample& s) { s.slot(s.a)->FieldId = 5; },
       RegionProblem::kOrder},
      {"same-field member of another field", [](Sample& s) { s.slot(s.f)->FieldId = 6; },
       RegionProblem::kWrongMember},
      {"same-field member with a NextPointer",
       [](Sample& s) { s.slot(s.f)->NextPointer = s.at(s.e); }, RegionProblem::kWrongMember},
      {"slot naming a subscriber past the slots",
       [](Sample& s) { s.slot(s.f)->SubscriberIndex = kSubscribers; },
       RegionProblem::kWrongMember},
      {"slot of a subscriber whose slot was released",
       [](Sample& s) {
         MarkSubscriberSlot(s.view(), 2, true);
         std::memset(static_cast<void*>(s.view().SubscriberSlot(2)), 0,
                     sizeof(KrelSubscriberStruct));
       },
       RegionProblem::kOwnerGone},
      {"one subscriber twice in a same-field chain",
       [](Sample& s) { s.slot(s.d)->SubscriberIndex = 2; }, RegionProblem::kWrongMember},
      {"record list holding another record's slot", [](Sample& s) { s.slot(s.c)->RecordId = 10; },
       RegionProblem::kWrongMember},
      {"claimed slot linked nowhere",
       [](Sample& s) { MarkFieldSlot(s.view(), kUnusedSlot, false); }, RegionProblem::kUnreachable},
      {"slot on no subscriber chain",
       [](Sample& s) {
         s.slot(s.e)->SubNextPointer = 0;
         s.view().SubscriberSlot(1)->TotalRecordField = 1;
       },
       RegionProblem::kUnreachable},
      {"slot on no same-field chain",
       [](Sample& s) {
         s.slot(s.b)->SamePointer = s.at(s.d);
         s.view().Record(10)->SubscriberCounter = 2;
       },
       RegionProblem::kUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sample sample;
    ASSERT_TRUE(CheckRegion(sample.view()).ok);
    c.damage(sample);
    const RegionCheckReport report = CheckRegion(sample.view());
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.kind, c.kind) << report.problem;
    EXPECT_FALSE(report.problem.empty());
    // What a holder that died mid-change leaves behind does not stop a
    // walk; damage that would misguide one still fails.
    const bool leftover = c.kind == RegionProblem::kCounter ||
                          c.kind == RegionProblem::kUnreachable ||
                          c.kind == RegionProblem::kFreeSlotNotZero ||
                          c.kind == RegionProblem::kSubscriberState ||
                          c.kind == RegionProblem::kOwnerGone ||
                          c.kind == RegionProblem::kTakenByServer ||
                          c.kind == RegionProblem::kSlotContent;
    const RegionCheckReport walk = CheckRegion(sample.view(), RegionCheckMode::kSafeToWalk);
    EXPECT_EQ(walk.ok, leftover) << walk.problem;
    if (leftover) {
      EXPECT_FALSE(walk.tolerated.empty());
    } else {
      EXPECT_EQ(walk.kind, c.kind) << walk.problem;
    }
    // The report names it, as damage, in its list too.
    ASSERT_FALSE(report.findings.empty());
    EXPECT_EQ(report.findings.front().kind, c.kind);
    EXPECT_TRUE(report.findings.front().damage);
    EXPECT_EQ(report.findings.front().text, report.problem);
    // The same bytes as a plain buffer, misaligned or not, give the same.
    std::vector<uint8_t> image(sample.region.size() + 1);
    for (size_t shift : {size_t{0}, size_t{1}}) {
      std::memcpy(image.data() + shift, sample.region.bytes(), sample.region.size());
      const RegionCheckReport copy = CheckRegionImage(image.data() + shift, sample.region.size());
      EXPECT_EQ(copy.kind, c.kind) << "shift " << shift << ": " << copy.problem;
    }
  }
}

// Problems that leave the chains walkable do not end the check: each is
// listed where it is, in the order found, and the report says so in lines.
TEST(RegionCheck, EveryProblemIsListedWithItsPlace) {
  Sample sample;
  sample.header()->TotalSubscribers += 1;
  sample.view().SubscriberSlot(3)->ProcessId = 5;
  sample.view().Record(13)->SubscriberCounter = 1;
  sample.view().SubscriberSlot(1)->TotalRecordField = 9;
  const RegionCheckReport report = CheckRegion(sample.view());
  ASSERT_FALSE(report.ok);
  ASSERT_EQ(report.findings.size(), 4u) << DescribeReport(report);
  const char* places[] = {"TotalSubscribers", "free subscriber slot 3", "record 13",
                          "subscriber 1: TotalRecordField 9"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(report.findings[i].text.find(places[i]), std::string::npos)
        << report.findings[i].text;
    EXPECT_TRUE(report.findings[i].damage);
  }
  const std::string text = DescribeReport(report);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_EQ(text.rfind("damage: ", 0), 0u);
  // Let pass by the walk check, the same findings are noted, not damage.
  const RegionCheckReport walk = CheckRegion(sample.view(), RegionCheckMode::kSafeToWalk);
  EXPECT_TRUE(walk.ok);
  ASSERT_EQ(walk.findings.size(), 4u);
  for (const RegionFinding& finding : walk.findings) EXPECT_FALSE(finding.damage);
  EXPECT_EQ(DescribeReport(CheckRegion(Sample().view())), "clean\n");
}

// The server's removal of subscriber 1 stopped between its holds of the
// mutex, at each point where it lets go: in use with State 2, its pairs off
// the record chains and then off its own. The live check lets it pass, the
// strict one does not; other damage still fails the live check.
TEST(RegionCheck, TheLiveCheckLetsARemovalInSlicesPass) {
  enum Stop { kTaken, kRecordSide, kChainSlice };
  for (Stop stop : {kTaken, kRecordSide, kChainSlice}) {
    SCOPED_TRACE(stop);
    Sample sample;
    const RegionView region = sample.view();
    KrelSubscriberStruct* slot = region.SubscriberSlot(1);
    StoreSlotOwner(slot, slot->ProcessId, slot->WakeupEventHandle, kSlotSweptByServer);
    if (stop != kTaken) {
      SweptRecordSide record_side(region, {1});
      ASSERT_EQ(record_side.Continue(region, 1000), kOk);
    }
    if (stop == kChainSlice) {
      SubscriberPairRelease release;
      ASSERT_EQ(release.Begin(region, 1, true), kOk);
      ASSERT_EQ(release.Continue(region, 1), kOk);
    }
    const RegionCheckReport live = CheckRegion(region, RegionCheckMode::kLive);
    EXPECT_TRUE(live.ok) << live.problem;
    EXPECT_FALSE(live.tolerated.empty());
    const RegionCheckReport strict = CheckRegion(region);
    EXPECT_FALSE(strict.ok);
    EXPECT_EQ(strict.kind, RegionProblem::kTakenByServer);
    EXPECT_TRUE(CheckRegion(region, RegionCheckMode::kSafeToWalk).ok);
    // A counter off is still damage, on a record the removal touches or
    // on one it does not.
    for (int32_t record : {10, 11, 12}) {
      const int16_t right = region.Record(record)->SubscriberCounter;
      region.Record(record)->SubscriberCounter = static_cast<int16_t>(right + 1);
      EXPECT_EQ(CheckRegion(region, RegionCheckMode::kLive).kind, RegionProblem::kCounter)
          << "record " << record;
      region.Record(record)->SubscriberCounter = right;
    }
  }
}

// Bytes that are no region at all: refused, never followed.
TEST(RegionCheck, ArbitraryBytesAreRefusedUnread) {
  Sample sample;
  std::vector<uint8_t> header(sample.region.bytes(), sample.region.bytes() + kHeaderSize);
  std::vector<uint8_t> noise(4096);
  std::mt19937 random(11);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  struct Case {
    const char* what;
    const void* bytes;
    size_t size;
  };
  const Case cases[] = {
      {"nothing", nullptr, 0},
      {"fewer bytes than a header", header.data(), kHeaderSize - 1},
      {"a header whose region the bytes do not hold", header.data(), header.size()},
      {"noise", noise.data(), noise.size()},
      {"the region cut by one byte", sample.region.bytes(), sample.region.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RegionCheckReport report = CheckRegionImage(c.bytes, c.size);
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.kind, RegionProblem::kHeader);
  }
  EXPECT_TRUE(CheckRegionImage(sample.region.bytes(), sample.region.size()).ok);
}

// Random bytes written over the parts of a sound region that its walks
// follow: whatever they make, the check ends, and a region it passes is one
// that the repair's walks also take whole and find nothing to mend in.
TEST(RegionCheck, ARegionThatPassesAfterRandomDamageIsSound) {
  Sample sample;
  const RegionView region = sample.view();
  const std::vector<uint8_t> sound = sample.region.Snapshot();
  const uint32_t slots_begin = region.header()->SubscriberBitsMapPtr;
  const uint32_t size = sample.region.size();
  std::mt19937 random(2024);
  int passed = 0, failed = 0;
  for (int round = 0; round < 300; ++round) {
    const int writes = 1 + static_cast<int>(random() % 4);
    std::vector<uint32_t> touched;
    for (int w = 0; w < writes; ++w) {
      // Mostly the slots and bitmaps, sometimes the header or a used record.
      uint32_t at;
      const uint32_t where = random() % 10;
      if (where == 0) {
        at = random() % kHeaderSize;
      } else if (where == 1) {
        at = kHeaderSize + 8 * (10 + random() % 3) + random() % 8;
      } else {
        at = slots_begin + random() % (size - slots_begin);
      }
      sample.region.bytes()[at] = static_cast<uint8_t>(random());
      touched.push_back(at);
    }
    const RegionCheckReport report = CheckRegion(region);
    if (report.ok) {
      ++passed;
      const std::vector<uint8_t> before = sample.region.Snapshot();
      const RegionRepairReport repair = RepairRegion(region, true);
      EXPECT_EQ(repair.result, kOk);
      EXPECT_FALSE(repair.any()) << "round " << round;
      EXPECT_TRUE(sample.region.Matches(before)) << "round " << round;
    } else {
      ++failed;
      EXPECT_FALSE(report.problem.empty());
    }
    for (uint32_t at : touched) sample.region.bytes()[at] = sound[at];
  }
  ASSERT_TRUE(sample.region.Matches(sound));
  // Both outcomes were met, so the property was tried.
  EXPECT_GT(passed, 0);
  EXPECT_GT(failed, 0);
}

TEST(RegionCheck, AViewShorterThanTheRegionIsRefusedUnread) {
  Sample sample;
  const RegionView truncated(sample.region.bytes(), sample.region.size() - 1);
  const RegionCheckReport report = CheckRegion(truncated);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.kind, RegionProblem::kHeader);
}

// Field slot kUnusedSlot filled for subscriber `sub`'s pair (13, 7), as a
// claim does before it marks the slot in use.
void FillUnusedSlot(Sample& s, int32_t sub) {
  FillFieldSlot(s.view(), kUnusedSlot, FieldPair{sub, 13, 7, 0});
}

// Subscriber slot `index` released as its own clean-up does: bit and count
// first, then the bytes.
void ReleaseSubscriber(Sample& s, int32_t index, bool zero) {
  MarkSubscriberSlot(s.view(), index, true);
  if (zero) {
    std::memset(static_cast<void*>(s.view().SubscriberSlot(index)), 0,
                sizeof(KrelSubscriberStruct));
  }
}

TEST(RegionRepair, SoundRegionsAreLeftAsTheyWere) {
  Sample sample;
  PlainRegion empty(kSubscribers, kPairsEach);
  for (const PlainRegion* region : {&sample.region, &empty}) {
    const std::vector<uint8_t> before = region->Snapshot();
    const RegionRepairReport repair = RepairRegion(region->view());
    EXPECT_EQ(repair.result, kOk);
    EXPECT_FALSE(repair.any());
    EXPECT_TRUE(region->Matches(before));
  }
}

// Each case stops a change of the sample where a killed holder could have
// stopped it, or sets a counter off as such a holder leaves it. The take-
// over check lets each pass; the repair makes the region sound again (or,
// where no repair is certain, leaves it as it was), reports what it did,
// and finds nothing more to do a second time.
TEST(RegionRepair, EachLeftoverOfAChangeCutShortIsRepaired) {
  using Counts = std::vector<std::pair<RegionRepair, uint32_t>>;
  struct Case {
    const char* what;
    void (*damage)(Sample& s);
    Counts repaired;
    // What the repaired region must show besides a clean strict check;
    // nullptr when nothing more.
    void (*after)(Sample& s);
  };
  using R = RegionRepair;
  const Case cases[] = {
      {"field claim cut short after its count, before its bit",
       [](Sample& s) {
         FillUnusedSlot(s, 1);
         s.header()->TotalRecordFieldPairs += 1;
       },
       {{R::kStaleFreeFieldSlot, 1}, {R::kTotalRecordFieldPairs, 1}}, nullptr},
      {"field slot claimed, never linked",
       [](Sample& s) {
         FillUnusedSlot(s, 1);
         MarkFieldSlot(s.view(), kUnusedSlot, false);
       },
       {{R::kOrphanedFieldSlot, 1}},
       [](Sample& s) {
         EXPECT_EQ(s.header()->TotalRecordFieldPairs, 6);
         EXPECT_EQ(s.view().SubscriberSlot(1)->TotalRecordField, 2);
       }},
      {"removal cut short after the record-side unlink (still on its subscriber's chain)",
       [](Sample& s) { ASSERT_EQ(UnlinkFromRecordList(s.view(), 10, s.index(s.d)), kOk); },
       {{R::kOrphanedFieldSlot, 1}, {R::kSubscriberCounter, 1}},
       [](Sample& s) {
         // Taken off the chain of its subscriber, whose count went down.
         EXPECT_EQ(s.view().SubscriberSlot(1)->FirstFieldEntry, s.at(s.e));
         EXPECT_EQ(s.slot(s.e)->SubNextPointer, 0u);
         EXPECT_EQ(s.view().SubscriberSlot(1)->TotalRecordField, 1);
         EXPECT_EQ(s.view().Record(10)->SubscriberCounter, 2);
       }},
      {"removal cut short after both unlinks",
       [](Sample& s) {
         ASSERT_EQ(UnlinkFromRecordList(s.view(), 10, s.index(s.d)), kOk);
         ASSERT_EQ(UnlinkFromSubscriberChain(s.view(), s.index(s.d)), kOk);
       },
       {{R::kOrphanedFieldSlot, 1}, {R::kTotalRecordField, 1}, {R::kSubscriberCounter, 1}},
       [](Sample& s) { EXPECT_EQ(s.view().SubscriberSlot(1)->TotalRecordField, 1); }},
      {"removal cut short after the slot's bit was set",
       [](Sample& s) {
         ASSERT_EQ(UnlinkFromRecordList(s.view(), 10, s.index(s.d)), kOk);
         ASSERT_EQ(UnlinkFromSubscriberChain(s.view(), s.index(s.d)), kOk);
         MarkFieldSlot(s.view(), s.index(s.d), true);
       },
       {{R::kStaleFreeFieldSlot, 1}, {R::kTotalRecordField, 1}, {R::kSubscriberCounter, 1}},
       nullptr},
      {"removal of a record's last pair cut short before the record's count",
       [](Sample& s) { ASSERT_EQ(s.e->RemoveFromRecordArray(12), 0u); },
       {{R::kSubscriberCounter, 1}},
       [](Sample& s) { EXPECT_EQ(s.view().Record(12)->SubscriberCounter, 0); }},
      {"first add on a record cut short before the record's count",
       [](Sample& s) { s.AddUncounted(2, 13, 1); }, {{R::kSubscriberCounter, 1}},
       [](Sample& s) { EXPECT_EQ(s.view().Record(13)->SubscriberCounter, 1); }},
      {"subscriber released and zeroed without its pair",
       [](Sample& s) { ReleaseSubscriber(s, 2, true); },
       {{R::kOwnerlessFieldSlot, 1}, {R::kSubscriberCounter, 1}},
       [](Sample& s) {
         // b's same-field chain goes on at d; f is free and zero.
         EXPECT_EQ(s.slot(s.b)->SamePointer, s.at(s.d));
         EXPECT_TRUE(BitIsFree(s.view().FieldBitmap(), s.index(s.f)));
         EXPECT_EQ(s.header()->TotalRecordFieldPairs, 5);
       }},
      {"subscriber released, not yet zeroed, with its pair",
       [](Sample& s) { ReleaseSubscriber(s, 2, false); },
       {{R::kOwnerlessFieldSlot, 1}, {R::kStaleFreeSubscriberSlot, 1}, {R::kSubscriberCounter, 1}},
       [](Sample& s) {
         EXPECT_EQ(s.view().SubscriberSlot(2)->ProcessId, 0);
         EXPECT_EQ(s.view().SubscriberSlot(2)->FirstFieldEntry, 0u);
         EXPECT_EQ(s.view().SubscriberSlot(2)->State, kSlotFree);
       }},
      {"subscriber released whose slots head record lists",
       [](Sample& s) { ReleaseSubscriber(s, 0, true); },
       {{R::kOwnerlessFieldSlot, 3}, {R::kSubscriberCounter, 2}},
       [](Sample& s) {
         // b's place at the head of field 5 goes to the next of its chain.
         EXPECT_EQ(s.view().Record(10)->FirstFieldEntry, s.at(s.f));
         EXPECT_EQ(s.slot(s.f)->SamePointer, s.at(s.d));
         EXPECT_EQ(s.view().Record(11)->FirstFieldEntry, 0u);
         EXPECT_EQ(s.view().Record(11)->SubscriberCounter, 0);
         EXPECT_EQ(s.view().Record(10)->SubscriberCounter, 2);
       }},
      {"subscriber claim cut short after its count, before its bit",
       [](Sample& s) {
         KrelSubscriberStruct* slot = s.view().SubscriberSlot(3);
         slot->ProcessId = 77;
         slot->State = kSlotActive;
         std::strcpy(slot->SubscriberName, "cut-short");
         s.header()->TotalSubscribers += 1;
       },
       {{R::kStaleFreeSubscriberSlot, 1}, {R::kTotalSubscribers, 1}},
       [](Sample& s) {
         EXPECT_EQ(s.view().SubscriberSlot(3)->SubscriberName[0], '\0');
         EXPECT_EQ(s.header()->TotalSubscribers, 3);
       }},
      {"free slot the server's sweep released, not yet zeroed",
       [](Sample& s) {
         s.view().SubscriberSlot(3)->ProcessId = 77;
         s.view().SubscriberSlot(3)->State = kSlotSweptByServer;
       },
       {{R::kStaleFreeSubscriberSlot, 1}},
       [](Sample& s) { EXPECT_EQ(s.view().SubscriberSlot(3)->State, kSlotSweptByServer); }},
      {"TotalSubscribers below 0", [](Sample& s) { s.header()->TotalSubscribers = -1; },
       {{R::kTotalSubscribers, 1}},
       [](Sample& s) { EXPECT_EQ(s.header()->TotalSubscribers, 3); }},
      {"TotalRecordFieldPairs one too many",
       [](Sample& s) { s.header()->TotalRecordFieldPairs += 1; },
       {{R::kTotalRecordFieldPairs, 1}}, nullptr},
      {"two subscribers' TotalRecordField off",
       [](Sample& s) {
         s.view().SubscriberSlot(0)->TotalRecordField = -1;
         s.view().SubscriberSlot(2)->TotalRecordField = 2;
       },
       {{R::kTotalRecordField, 2}},
       [](Sample& s) {
         EXPECT_EQ(s.view().SubscriberSlot(0)->TotalRecordField, 3);
         EXPECT_EQ(s.view().SubscriberSlot(2)->TotalRecordField, 1);
       }},
      {"a record without slots with a SubscriberCounter",
       [](Sample& s) { s.view().Record(300)->SubscriberCounter = -2; },
       {{R::kSubscriberCounter, 1}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sample sample;
    c.damage(sample);
    ASSERT_FALSE(CheckRegion(sample.view()).ok);
    const RegionCheckReport walk = CheckRegion(sample.view(), RegionCheckMode::kSafeToWalk);
    ASSERT_TRUE(walk.ok) << walk.problem;
    const RegionRepairReport repair = RepairRegion(sample.view());
    EXPECT_EQ(repair.result, kOk);
    std::array<uint32_t, kRegionRepairKinds> expected{};
    for (const auto& [kind, n] : c.repaired) expected[static_cast<size_t>(kind)] = n;
    for (size_t k = 0; k < kRegionRepairKinds; ++k) {
      EXPECT_EQ(repair.repaired[k], expected[k]) << DescribeRepair(static_cast<RegionRepair>(k));
    }
    const RegionCheckReport after = CheckRegion(sample.view());
    EXPECT_TRUE(after.ok) << after.problem;
    if (c.after != nullptr) c.after(sample);
    const std::vector<uint8_t> repaired = sample.region.Snapshot();
    EXPECT_FALSE(RepairRegion(sample.view()).any());
    EXPECT_TRUE(sample.region.Matches(repaired));
  }
}

// An add cut short between its two links leaves a slot that its record
// reaches and its (live) subscriber's chain does not: it could be finished
// or undone, so it is neither. The counters around it still agree.
TEST(RegionRepair, AnAddCutShortBetweenItsLinksIsLeftAlone) {
  Sample sample;
  FillUnusedSlot(sample, 1);
  MarkFieldSlot(sample.view(), kUnusedSlot, false);
  ASSERT_EQ(LinkIntoRecordList(sample.view(), kUnusedSlot), kOk);
  sample.view().Record(13)->SubscriberCounter = 1;
  ASSERT_TRUE(CheckRegion(sample.view(), RegionCheckMode::kSafeToWalk).ok);
  const std::vector<uint8_t> before = sample.region.Snapshot();
  const RegionRepairReport repair = RepairRegion(sample.view());
  EXPECT_EQ(repair.result, kOk);
  EXPECT_FALSE(repair.any());
  EXPECT_TRUE(sample.region.Matches(before));
  EXPECT_EQ(CheckRegion(sample.view()).kind, RegionProblem::kUnreachable);
}

// The server took subscriber 1 (pairs d on record 10, e on record 12) away
// and died at one of the points between its holds of the mutex. Without a
// server at work the repair finishes the removal; with one, it leaves the
// removal to it, touching nothing of subscriber 1.
TEST(RegionRepair, ARemovalTheServerDiedInIsFinishedOnlyWhenNoServerIsAtWork) {
  enum Stop { kTaken, kOnePair, kRecordSide, kChainSlice, kAllReleased };
  for (Stop stop : {kTaken, kOnePair, kRecordSide, kChainSlice, kAllReleased}) {
    for (bool finish : {false, true}) {
      SCOPED_TRACE(std::to_string(stop) + (finish ? " finished" : " left"));
      Sample sample;
      const RegionView region = sample.view();
      KrelSubscriberStruct* slot = region.SubscriberSlot(1);
      StoreSlotOwner(slot, slot->ProcessId, slot->WakeupEventHandle, kSlotSweptByServer);
      if (stop != kTaken) {
        SweptRecordSide record_side(region, {1});
        ASSERT_EQ(record_side.Continue(region, stop == kOnePair ? 1 : 1000), kOk);
      }
      if (stop == kChainSlice || stop == kAllReleased) {
        SubscriberPairRelease release;
        ASSERT_EQ(release.Begin(region, 1, true), kOk);
        ASSERT_EQ(release.Continue(region, stop == kChainSlice ? 1 : 1000), kOk);
      }
      ASSERT_TRUE(CheckRegion(region, RegionCheckMode::kSafeToWalk).ok);
      const std::vector<uint8_t> before = sample.region.Snapshot();
      const RegionRepairReport repair = RepairRegion(region, finish);
      EXPECT_EQ(repair.result, kOk);
      if (!finish) {
        EXPECT_EQ(repair.count(RegionRepair::kServerRemovalFinished), 0u);
        EXPECT_FALSE(BitIsFree(region.SubscriberBitmap(), 1));
        EXPECT_TRUE(CheckRegion(region, RegionCheckMode::kLive).ok);
        EXPECT_FALSE(repair.any());
        EXPECT_TRUE(sample.region.Matches(before));
        continue;
      }
      EXPECT_EQ(repair.count(RegionRepair::kServerRemovalFinished), 1u);
      const RegionCheckReport after = CheckRegion(region);
      EXPECT_TRUE(after.ok) << after.problem;
      EXPECT_TRUE(BitIsFree(region.SubscriberBitmap(), 1));
      EXPECT_EQ(slot->State, kSlotSweptByServer);
      EXPECT_EQ(slot->ProcessId, 0);
      EXPECT_EQ(region.header()->TotalSubscribers, 2);
      EXPECT_EQ(region.header()->TotalRecordFieldPairs, 4);
      // The others keep theirs: b's same-field chain is b, f.
      EXPECT_EQ(sample.slot(sample.b)->SamePointer, sample.at(sample.f));
      EXPECT_EQ(sample.slot(sample.f)->SamePointer, 0u);
      EXPECT_EQ(region.Record(10)->SubscriberCounter, 2);
      EXPECT_EQ(region.Record(12)->FirstFieldEntry, 0u);
      EXPECT_EQ(region.Record(12)->SubscriberCounter, 0);
      EXPECT_FALSE(RepairRegion(region, true).any());
    }
  }
}

// A region whose record-side chains cannot be walked is not touched.
TEST(RegionRepair, ChainsThatCannotBeWalkedStopTheRepairBeforeAnyChange) {
  struct Case {
    const char* what;
    void (*damage)(Sample& s);
  };
  const Case cases[] = {
      {"record list with a cycle", [](Sample& s) { s.slot(s.b)->NextPointer = s.at(s.a); }},
      {"same-field chain with a bad offset",
       [](Sample& s) { s.slot(s.f)->SamePointer = s.at(s.d) + 2; }},
      {"header moved", [](Sample& s) { s.header()->FieldListPointer += 28; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sample sample;
    // Leftovers the repair would mend in a walkable region.
    sample.header()->TotalSubscribers = -1;
    ReleaseSubscriber(sample, 2, false);
    c.damage(sample);
    const std::vector<uint8_t> before = sample.region.Snapshot();
    const RegionRepairReport repair = RepairRegion(sample.view());
    EXPECT_EQ(repair.result, kRegionDamaged);
    EXPECT_FALSE(repair.any());
    EXPECT_TRUE(sample.region.Matches(before));
  }
}

}  // namespace
}  // namespace krel
