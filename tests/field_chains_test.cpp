// The field slots' three chains, driven through KrelField on a laid-out
// region in a plain buffer: link order, unlink with promotion, limits,
// refused record ids, damaged chains, and a randomized run against a
// model, checked with the region checker after every step.
#include "region/field_chains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result_codes.h"
#include "region/region_check.h"
#include "subscriber/KrelField.h"
#include "support/plain_region.h"

namespace krel {
namespace {

using test::PlainRegion;
using test::SubscriberCounts;
using Pair = std::pair<int32_t, int32_t>;  // (record id, field tag)

constexpr uint32_t kSubscribers = 4;
constexpr uint32_t kPairsEach = 8;

uint32_t U(ResultCode code) { return static_cast<uint32_t>(code); }

// A region with four active subscribers and the field objects made on it.
class Chains {
 public:
  Chains() : region(kSubscribers, kPairsEach), counts(region.view()) {
    for (uint32_t i = 0; i < kSubscribers; ++i) region.ActivateSubscriber(static_cast<int32_t>(i));
  }

  RegionView view() const { return region.view(); }

  // A field object of subscriber `sub` for `tag`, owning no slot yet.
  KrelField* NewField(int32_t sub, int32_t tag, int16_t mask = 0, bool owns = true) {
    fields.push_back(std::make_unique<KrelField>(view(), tag, sub, shm, mask, owns));
    return fields.back().get();
  }

  // Adds the pair for `sub`, as a subscription does (count included).
  KrelField* Add(int32_t sub, int32_t record, int32_t tag, int16_t mask = 0) {
    KrelField* field = NewField(sub, tag, mask);
    EXPECT_EQ(field->AddToRecordArray(record), 0u) << sub << " " << record << " " << tag;
    if (field->GetFieldStruct() != 0) counts.Gained(sub, record);
    return field;
  }

  void Remove(KrelField* field, int32_t record) {
    EXPECT_EQ(field->RemoveFromRecordArray(record), 0u);
    counts.Lost(field->GetSubscriberIndex(), record);
  }

  KrelFieldStruct* SlotOf(const KrelField* field) const {
    return view().FieldAt(field->GetFieldStruct());
  }

  // Field tags of a record list, in list order.
  std::vector<int32_t> Heads(int32_t record) const {
    std::vector<int32_t> tags;
    EXPECT_EQ(VisitRecordList(view(), view().Record(record)->FirstFieldEntry,
                              [&](KrelFieldStruct* head) {
                                tags.push_back(head->FieldId);
                                return true;
                              }),
              kOk);
    return tags;
  }

  // Subscriber indices along the same-field chain of (record, tag), head
  // first; empty when the record list has no such head.
  std::vector<int32_t> SameChain(int32_t record, int32_t tag) const {
    std::vector<int32_t> subs;
    VisitRecordList(view(), view().Record(record)->FirstFieldEntry, [&](KrelFieldStruct* head) {
      if (head->FieldId != tag) return true;
      EXPECT_EQ(VisitSameFieldChain(view(), head,
                                    [&](KrelFieldStruct* member) {
                                      subs.push_back(member->SubscriberIndex);
                                      return true;
                                    }),
                kOk);
      return false;
    });
    return subs;
  }

  // (record, tag) along a subscriber's chain.
  std::vector<Pair> SubscriberChain(int32_t sub) const {
    std::vector<Pair> pairs;
    EXPECT_EQ(VisitSubscriberChain(view(), view().SubscriberSlot(sub)->FirstFieldEntry,
                                   [&](KrelFieldStruct* slot) {
                                     pairs.emplace_back(slot->RecordId, slot->FieldId);
                                     return true;
                                   }),
              kOk);
    return pairs;
  }

  void ExpectSound() const {
    const RegionCheckReport report = CheckRegion(view());
    EXPECT_TRUE(report.ok) << report.problem;
  }

  PlainRegion region;
  SharedMemory shm;
  SubscriberCounts counts;
  // Destroyed first, while the region still exists.
  std::vector<std::unique_ptr<KrelField>> fields;
};

TEST(FieldChains, FirstPairSetsTheRecordHeadAndLastRemovalClearsIt) {
  Chains t;
  KrelField* a = t.Add(0, 7, 3);
  EXPECT_EQ(t.view().Record(7)->FirstFieldEntry, a->GetFieldStruct());
  KrelField* b = t.Add(1, 7, 3);
  t.ExpectSound();
  t.Remove(a, 7);
  EXPECT_EQ(t.view().Record(7)->FirstFieldEntry, b->GetFieldStruct());
  t.Remove(b, 7);
  EXPECT_EQ(t.view().Record(7)->FirstFieldEntry, 0u);
  EXPECT_EQ(t.region.header()->TotalRecordFieldPairs, 0);
  t.ExpectSound();
}

TEST(FieldChains, RecordListAscendsBySignedTagWhateverTheInsertionOrder) {
  const std::vector<std::vector<int32_t>> orders = {
      {1, 2, 3}, {3, 2, 1}, {5, -1, 0}, {INT_MAX, INT_MIN, -2, 7}, {0, -7, INT_MIN, INT_MAX, 4},
  };
  Chains t;
  int32_t record = 100;
  for (const auto& order : orders) {
    // One subscriber per record keeps each within its pair limit.
    const int32_t sub = record % static_cast<int32_t>(kSubscribers);
    for (int32_t tag : order) t.Add(sub, record, tag);
    std::vector<int32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(t.Heads(record), sorted) << "record " << record;
    ++record;
  }
  t.ExpectSound();
}

TEST(FieldChains, SameFieldChainIsHeadThenNewestThenOlder) {
  Chains t;
  t.Add(0, 9, 4);
  t.Add(0, 9, 2);
  t.Add(0, 9, 6);
  for (int32_t sub = 1; sub < 4; ++sub) t.Add(sub, 9, 4);
  EXPECT_EQ(t.Heads(9), (std::vector<int32_t>{2, 4, 6}));
  EXPECT_EQ(t.SameChain(9, 4), (std::vector<int32_t>{0, 3, 2, 1}));
  // Members behind a head carry no NextPointer.
  int members = 0;
  VisitRecordList(t.view(), t.view().Record(9)->FirstFieldEntry, [&](KrelFieldStruct* head) {
    VisitSameFieldChain(t.view(), head, [&](KrelFieldStruct* member) {
      if (member != head) {
        EXPECT_EQ(member->NextPointer, 0u);
        ++members;
      }
      return true;
    });
    return true;
  });
  EXPECT_EQ(members, 3);
  t.ExpectSound();
}

// Three subscribers hold (record 5, tag 4), the chain reading 0, 2, 1; the
// list around the pair's head varies. Removing one leaves the others in
// order and the list as it was.
TEST(FieldChains, RemovalFromASameFieldChainKeepsTheRestInOrder) {
  struct Case {
    const char* what;
    std::vector<int32_t> other_tags;  // sub 0's other pairs on record 5
    int32_t removed_sub;
    std::vector<int32_t> chain_after;
  };
  const Case cases[] = {
      {"head, first in the list", {6}, 0, {2, 1}},
      {"head, in the middle of the list", {1, 8}, 0, {2, 1}},
      {"head, last in the list", {-3}, 0, {2, 1}},
      {"middle member", {1, 8}, 2, {0, 1}},
      {"last member", {1}, 1, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chains t;
    std::map<int32_t, KrelField*> shared;
    for (int32_t tag : c.other_tags) t.Add(0, 5, tag);
    for (int32_t sub : {0, 1, 2}) shared[sub] = t.Add(sub, 5, 4);
    const std::vector<int32_t> heads = t.Heads(5);
    ASSERT_EQ(t.SameChain(5, 4), (std::vector<int32_t>{0, 2, 1}));

    t.Remove(shared[c.removed_sub], 5);
    EXPECT_EQ(t.Heads(5), heads);
    EXPECT_EQ(t.SameChain(5, 4), c.chain_after);
    t.ExpectSound();
  }
}

TEST(FieldChains, PromotedHeadTakesTheNextPointerOfTheHeadItReplaces) {
  Chains t;
  KrelField* head = t.Add(0, 5, 4);
  KrelField* next = t.Add(0, 5, 9);
  KrelField* older = t.Add(1, 5, 4);
  KrelField* newest = t.Add(2, 5, 4);
  t.Remove(head, 5);
  EXPECT_EQ(t.view().Record(5)->FirstFieldEntry, newest->GetFieldStruct());
  const KrelFieldStruct* promoted = t.SlotOf(newest);
  EXPECT_EQ(promoted->NextPointer, next->GetFieldStruct());
  EXPECT_EQ(promoted->SamePointer, older->GetFieldStruct());
  t.ExpectSound();
}

TEST(FieldChains, SubscriberChainListsPairsNewestFirst) {
  Chains t;
  t.Add(1, 1, 1);
  KrelField* middle = t.Add(1, 2, 5);
  t.Add(1, 1, 0);
  t.Add(2, 1, 1);
  EXPECT_EQ(t.SubscriberChain(1), (std::vector<Pair>{{1, 0}, {2, 5}, {1, 1}}));
  EXPECT_EQ(t.view().SubscriberSlot(1)->TotalRecordField, 3);
  t.Remove(middle, 2);
  EXPECT_EQ(t.SubscriberChain(1), (std::vector<Pair>{{1, 0}, {1, 1}}));
  EXPECT_EQ(t.view().SubscriberSlot(1)->TotalRecordField, 2);
  EXPECT_EQ(t.SubscriberChain(2), (std::vector<Pair>{{1, 1}}));
  t.ExpectSound();
}

TEST(FieldChains, AddAtThePairLimitOrWithNoFreeSlotClaimsNothing) {
  Chains t;
  for (int32_t tag = 0; tag < static_cast<int32_t>(kPairsEach); ++tag) t.Add(0, 3, tag);
  ASSERT_EQ(t.view().SubscriberSlot(0)->TotalRecordField, static_cast<int32_t>(kPairsEach));

  // At the subscriber's own limit.
  std::vector<uint8_t> before = t.region.Snapshot();
  KrelField* refused = t.NewField(0, 100);
  EXPECT_EQ(refused->AddToRecordArray(3), U(kTooManyRecordFieldPairs));
  EXPECT_EQ(refused->GetFieldStruct(), 0u);
  EXPECT_EQ(refused->GetFieldIndex(), -1);
  EXPECT_TRUE(t.region.Matches(before));

  // A subscriber with room, but every slot of the region taken.
  for (uint32_t j = 0; j < t.view().FieldSlotCount(); ++j) {
    if (t.view().FieldBitmap()[j / 32] & (1u << (j % 32))) {
      MarkFieldSlot(t.view(), static_cast<int32_t>(j), false);
    }
  }
  before = t.region.Snapshot();
  KrelField* no_room = t.NewField(1, 100);
  EXPECT_EQ(no_room->AddToRecordArray(3), U(kTooManyRecordFieldPairs));
  EXPECT_EQ(no_room->GetFieldStruct(), 0u);
  EXPECT_TRUE(t.region.Matches(before));
}

TEST(FieldChains, AddOnAnObjectThatOwnsASlotIsRefusedAndChangesNothing) {
  Chains t;
  KrelField* field = t.Add(0, 3, 1);
  const BasedOffset owned = field->GetFieldStruct();
  const std::vector<uint8_t> before = t.region.Snapshot();
  EXPECT_EQ(field->AddToRecordArray(4), U(kFieldAlreadyDefined));
  EXPECT_EQ(field->GetFieldStruct(), owned);
  EXPECT_TRUE(t.region.Matches(before));
}

TEST(FieldChains, RemovalOfASlotNotInTheRecordsChainsLeavesItAsItWas) {
  Chains t;
  KrelField* field = t.Add(0, 5, 1);
  t.Add(1, 6, 1);
  const BasedOffset owned = field->GetFieldStruct();
  const std::vector<uint8_t> before = t.region.Snapshot();
  // Record 6 has a head with the same tag, held by someone else; record 8
  // has no slots at all.
  EXPECT_EQ(field->RemoveFromRecordArray(6), U(kFieldNotInRecordList));
  EXPECT_EQ(field->RemoveFromRecordArray(8), U(kFieldNotInRecordList));
  EXPECT_EQ(field->GetFieldStruct(), owned);
  EXPECT_TRUE(t.region.Matches(before));
  t.ExpectSound();
}

TEST(FieldChains, RemovedSlotIsZeroAndFreeAgain) {
  Chains t;
  t.Add(0, 2, 1);
  KrelField* field = t.Add(1, 2, 1);
  const int32_t index = field->GetFieldIndex();
  const KrelFieldStruct* slot = t.SlotOf(field);
  t.Remove(field, 2);
  const KrelFieldStruct zero{};
  EXPECT_EQ(std::memcmp(slot, &zero, sizeof zero), 0);
  EXPECT_NE(t.view().FieldBitmap()[index / 32] & (1u << (index % 32)), 0u);
  EXPECT_EQ(t.region.header()->TotalRecordFieldPairs, 1);
  EXPECT_EQ(t.region.header()->NextFieldIndex, index);
  EXPECT_EQ(field->GetFieldStruct(), 0u);
  EXPECT_EQ(field->GetFieldIndex(), -1);
  // Without a slot a removal has nothing to do.
  const std::vector<uint8_t> before = t.region.Snapshot();
  EXPECT_EQ(field->RemoveFromRecordArray(2), 0u);
  EXPECT_TRUE(t.region.Matches(before));
  t.ExpectSound();
}

TEST(FieldChains, RecordIdsOutsideTheTableAreRefused) {
  Chains t;
  KrelField* held = t.Add(0, 1, 1);
  const std::vector<uint8_t> before = t.region.Snapshot();
  for (int32_t record : {-1, INT_MIN, 0x200000, INT_MAX}) {
    SCOPED_TRACE(record);
    KrelField* field = t.NewField(1, 1);
    EXPECT_EQ(field->AddToRecordArray(record), U(kInvalidRecordId));
    EXPECT_EQ(field->GetFieldStruct(), 0u);
    EXPECT_EQ(held->RemoveFromRecordArray(record), U(kInvalidRecordId));
    EXPECT_NE(held->GetFieldStruct(), 0u);
  }
  EXPECT_TRUE(t.region.Matches(before));
  // The table's last entry is a record like any other.
  t.Add(1, 0x1FFFFF, 1);
  t.ExpectSound();
}

TEST(FieldChains, UpdateWritesTheSlotOnlyWhenTheMaskChanges) {
  Chains t;
  KrelField* field = t.Add(0, 4, 1, 8);
  KrelFieldStruct* slot = t.SlotOf(field);
  EXPECT_EQ(slot->QualityRequired, 8);
  // The mask held: the slot is not written (a value planted behind the
  // object's back survives).
  slot->QualityRequired = 99;
  EXPECT_EQ(field->Update(4, 8), 0u);
  EXPECT_EQ(slot->QualityRequired, 99);
  // A new mask reaches the slot and the object.
  EXPECT_EQ(field->Update(4, -2), 0u);
  EXPECT_EQ(slot->QualityRequired, -2);
  EXPECT_EQ(field->GetQualityRequired(), -2);
  // Without a slot nothing is written.
  KrelField* unlinked = t.NewField(1, 1, 0);
  const std::vector<uint8_t> before = t.region.Snapshot();
  EXPECT_EQ(unlinked->Update(4, 5), 0u);
  EXPECT_TRUE(t.region.Matches(before));
}

TEST(FieldChains, DestroyingAnOwningFieldReleasesItsSlotAndAnotherKeepsIt) {
  Chains t;
  {
    KrelField owning(t.view(), 3, 0, t.shm, 0, true);
    ASSERT_EQ(owning.AddToRecordArray(11), 0u);
    EXPECT_EQ(t.region.header()->TotalRecordFieldPairs, 1);
  }
  EXPECT_EQ(t.region.header()->TotalRecordFieldPairs, 0);
  EXPECT_EQ(t.view().Record(11)->FirstFieldEntry, 0u);
  EXPECT_EQ(t.view().SubscriberSlot(0)->TotalRecordField, 0);

  BasedOffset kept = 0;
  {
    KrelField borrowing(t.view(), 3, 0, t.shm, 0, false);
    ASSERT_EQ(borrowing.AddToRecordArray(11), 0u);
    kept = borrowing.GetFieldStruct();
  }
  t.counts.Gained(0, 11);
  EXPECT_EQ(t.view().Record(11)->FirstFieldEntry, kept);
  EXPECT_EQ(t.SubscriberChain(0), (std::vector<Pair>{{11, 3}}));
  t.ExpectSound();
}

TEST(FieldChains, ReconstructedFieldAdoptsTheSlotAndCanReleaseIt) {
  Chains t;
  // A restore-style object makes the slot and lets go of it.
  KrelField creator(t.view(), t.shm);
  creator.SetSubscriberIndex(2);
  creator.SetFieldId(-5);
  creator.SetQualityRequired(4);
  creator.SetOwnsSlot(false);
  ASSERT_EQ(creator.AddToRecordArray(12), 0u);
  const BasedOffset slot = creator.GetFieldStruct();
  const int32_t index = creator.GetFieldIndex();
  creator.ForgetSlot();
  EXPECT_EQ(t.view().FieldAt(slot)->QualityRequired, 4);

  const std::vector<uint8_t> before = t.region.Snapshot();
  KrelField* adopted = t.NewField(2, -5, 4);
  EXPECT_EQ(adopted->ReconstructField(slot), 0u);
  EXPECT_EQ(adopted->GetFieldIndex(), index);
  EXPECT_EQ(adopted->GetFieldStruct(), slot);
  EXPECT_TRUE(t.region.Matches(before));
  EXPECT_EQ(adopted->RemoveFromRecordArray(12), 0u);
  EXPECT_EQ(t.region.header()->TotalRecordFieldPairs, 0);
  EXPECT_EQ(t.view().SubscriberSlot(2)->TotalRecordField, 0);
  t.ExpectSound();
}

TEST(FieldChains, ReconstructRefusesAnOffsetThatNamesNoSlot) {
  Chains t;
  const uint32_t first = t.region.header()->FieldListPointer;
  const BasedOffset bad[] = {0, first + 3, first - 28, first + 28 * kSubscribers * kPairsEach,
                             0xFFFFFFFFu};
  for (BasedOffset offset : bad) {
    KrelField* field = t.NewField(0, 1);
    EXPECT_EQ(field->ReconstructField(offset), U(kRegionDamaged)) << offset;
    EXPECT_EQ(field->GetFieldStruct(), 0u);
    EXPECT_EQ(field->GetFieldIndex(), -1);
  }
}

// Damaged links: the operation that meets one refuses to follow it and
// changes nothing (apart from the field allocator's search hint, which a
// claim that is given back moves).
TEST(FieldChains, DamagedChainsFailTheOperationWithoutChangingTheRegion) {
  // Sub 0 holds (20, 1) as a and (20, 5) as b; subs 1 and 2 hold (20, 5) as
  // c and d. The same-field chain of tag 5 reads b, d, c; sub 0's chain b, a.
  struct Held {
    KrelField *a, *b, *c, *d;
  };
  struct Case {
    const char* what;
    void (*damage)(const RegionView& v, const Held& h);
    uint32_t (*operation)(Chains& t, const Held& h);
  };
  const Case cases[] = {
      {"record head inside the header",
       [](const RegionView& v, const Held&) { v.Record(20)->FirstFieldEntry = 16; },
       [](Chains& t, const Held&) { return t.NewField(3, 3)->AddToRecordArray(20); }},
      {"head's NextPointer not at a slot start",
       [](const RegionView& v, const Held& h) {
         v.FieldAt(h.a->GetFieldStruct())->NextPointer = v.header()->FieldListPointer + 5;
       },
       [](Chains& t, const Held&) { return t.NewField(3, 9)->AddToRecordArray(20); }},
      {"head's NextPointer past the field slots",
       [](const RegionView& v, const Held& h) {
         v.FieldAt(h.a->GetFieldStruct())->NextPointer = v.header()->TotalReservedMem;
       },
       [](Chains&, const Held& h) { return h.b->RemoveFromRecordArray(20); }},
      {"record list with a cycle",
       [](const RegionView& v, const Held& h) {
         v.FieldAt(h.b->GetFieldStruct())->NextPointer = v.Record(20)->FirstFieldEntry;
       },
       [](Chains& t, const Held&) { return t.NewField(3, 9)->AddToRecordArray(20); }},
      {"same-field chain with a cycle that leaves the removed slot out",
       [](const RegionView& v, const Held& h) {
         v.FieldAt(h.d->GetFieldStruct())->SamePointer = h.b->GetFieldStruct();
       },
       [](Chains&, const Held& h) { return h.c->RemoveFromRecordArray(20); }},
      {"same-field SamePointer damaged, to be copied by an insertion",
       [](const RegionView& v, const Held& h) {
         v.FieldAt(h.b->GetFieldStruct())->SamePointer = 7;
       },
       [](Chains& t, const Held&) { return t.NewField(3, 5)->AddToRecordArray(20); }},
      {"removed head's SamePointer damaged",
       [](const RegionView& v, const Held& h) {
         v.FieldAt(h.b->GetFieldStruct())->SamePointer = v.header()->FieldListPointer - 28;
       },
       [](Chains&, const Held& h) { return h.b->RemoveFromRecordArray(20); }},
      {"subscriber chain head damaged",
       [](const RegionView& v, const Held&) { v.SubscriberSlot(0)->FirstFieldEntry = 1; },
       [](Chains& t, const Held&) { return t.NewField(0, 9)->AddToRecordArray(21); }},
      {"subscriber chain damaged ahead of the removed slot",
       [](const RegionView& v, const Held& h) {
         v.FieldAt(h.b->GetFieldStruct())->SubNextPointer = v.header()->FieldListPointer + 1;
       },
       [](Chains&, const Held& h) { return h.a->RemoveFromRecordArray(20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chains t;
    const Held h{t.Add(0, 20, 1), t.Add(0, 20, 5), t.Add(1, 20, 5), t.Add(2, 20, 5)};
    ASSERT_EQ(t.SameChain(20, 5), (std::vector<int32_t>{0, 2, 1}));
    c.damage(t.view(), h);
    const std::vector<uint8_t> before = t.region.Snapshot();
    EXPECT_EQ(c.operation(t, h), U(kRegionDamaged));
    constexpr size_t kHint = offsetof(KrelSubscriptionHeader, NextFieldIndex);
    std::memcpy(t.region.bytes() + kHint, before.data() + kHint, sizeof(int32_t));
    EXPECT_TRUE(t.region.Matches(before));
    // The region is not sound any more: let the objects go without it.
    for (const auto& field : t.fields) field->SetOwnsSlot(false);
  }
}

// Random adds and removes by four subscribers over a few records, the
// region checked after every step and its chains compared with a model of
// their orders.
TEST(FieldChains, RandomAddsAndRemovesKeepTheChainsAsTheModelSays) {
  Chains t;
  const int32_t records[] = {0, 1, 77, 0x1FFFFF};
  const int32_t tags[] = {INT_MIN, -3, -1, 0, 1, 2, 3, INT_MAX};     // ascending
  std::map<std::tuple<int32_t, int32_t, int32_t>, KrelField*> held;  // (sub, record, tag)
  std::map<Pair, std::vector<int32_t>> same_chain;                   // pair -> subs, head first
  std::map<int32_t, std::vector<Pair>> sub_chain;                    // sub -> pairs, newest first

  const uint32_t seed = 20240611;
  std::mt19937 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  int refused = 0;
  for (int step = 0; step < 600; ++step) {
    const int32_t sub = static_cast<int32_t>(random() % kSubscribers);
    const int32_t record = records[random() % std::size(records)];
    const int32_t tag = tags[random() % std::size(tags)];
    const Pair pair{record, tag};
    const auto found = held.find({sub, record, tag});
    if (found == held.end()) {
      KrelField* field = t.NewField(sub, tag, static_cast<int16_t>(step));
      const bool at_limit = sub_chain[sub].size() == kPairsEach;
      ASSERT_EQ(field->AddToRecordArray(record), at_limit ? U(kTooManyRecordFieldPairs) : 0u)
          << "step " << step;
      if (at_limit) {
        ++refused;
        continue;
      }
      t.counts.Gained(sub, record);
      held[{sub, record, tag}] = field;
      auto& chain = same_chain[pair];
      chain.insert(chain.empty() ? chain.end() : chain.begin() + 1, sub);
      sub_chain[sub].insert(sub_chain[sub].begin(), pair);
    } else {
      t.Remove(found->second, record);
      held.erase(found);
      auto& chain = same_chain[pair];
      chain.erase(std::find(chain.begin(), chain.end(), sub));
      auto& mine = sub_chain[sub];
      mine.erase(std::find(mine.begin(), mine.end(), pair));
    }

    const RegionCheckReport report = CheckRegion(t.view());
    ASSERT_TRUE(report.ok) << "step " << step << ": " << report.problem;
    ASSERT_EQ(t.SameChain(record, tag), same_chain[pair]) << "step " << step;
    for (int32_t s = 0; s < static_cast<int32_t>(kSubscribers); ++s) {
      ASSERT_EQ(t.SubscriberChain(s), sub_chain[s]) << "step " << step << " sub " << s;
    }
    std::vector<int32_t> expected_heads;
    for (int32_t other : tags) {
      if (!same_chain[{record, other}].empty()) expected_heads.push_back(other);
    }
    ASSERT_EQ(t.Heads(record), expected_heads) << "step " << step;
  }
  // The run reached the limit and shared pairs, or it proved little.
  EXPECT_GT(refused, 0);
  size_t longest = 0;
  for (const auto& [pair, subs] : same_chain) longest = std::max(longest, subs.size());
  EXPECT_GE(longest, 3u);
}

}  // namespace
}  // namespace krel
