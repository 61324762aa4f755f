// The region checker: sound regions pass, and each kind of damage is found
// and named, on a laid-out region in a plain buffer.
#include "region/region_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "region/field_chains.h"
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
      {"slot of a free subscriber", [](Sample& s) { s.slot(s.f)->SubscriberIndex = 3; },
       RegionProblem::kWrongMember},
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
                          c.kind == RegionProblem::kSubscriberState;
    const RegionCheckReport walk = CheckRegion(sample.view(), RegionCheckMode::kSafeToWalk);
    EXPECT_EQ(walk.ok, leftover) << walk.problem;
    if (leftover) {
      EXPECT_FALSE(walk.tolerated.empty());
    } else {
      EXPECT_EQ(walk.kind, c.kind) << walk.problem;
    }
  }
}

TEST(RegionCheck, AViewShorterThanTheRegionIsRefusedUnread) {
  Sample sample;
  const RegionView truncated(sample.region.bytes(), sample.region.size() - 1);
  const RegionCheckReport report = CheckRegion(truncated);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.kind, RegionProblem::kHeader);
}

}  // namespace
}  // namespace krel
