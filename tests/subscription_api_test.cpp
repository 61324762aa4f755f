// The subscription calls in one process: the server's set-up, subscribe,
// report, wake, collect, and the codes of bad input. Cross-process rules are
// in subscription_process_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "diag/QvDebugLogger.h"
#include "manager/KrelSubscriberMgr.h"
#include "region/region_check.h"
#include "region/slot_allocator.h"
#include "subscriber/KrelSubscriber.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace krel {
namespace {

using test::Changed;
using test::Pair;
using test::ReportChange;
using test::SubscribeTo;

class SubscriptionApi : public test::ServerFixture {};

TEST_F(SubscriptionApi, ChangeReportedWokenAndCollected) {
  const int32_t h = SubscribeTo("alpha", {{10, 1}, {10, 2}, {11, 5}});
  ASSERT_GT(h, 0);
  EXPECT_EQ(X_IsSubscribed(10, 0, 1), 1);
  EXPECT_EQ(X_IsSubscribed(10, 2, 0), 1);
  EXPECT_EQ(X_IsSubscribed(10, 3, 0), 0);
  EXPECT_EQ(X_IsSubscribed(12, 0, 1), 0);

  ReportChange(11, 5);
  ReportChange(10, 2);
  ReportChange(10, 2);  // twice before a collect: reported once
  ReportChange(10, 3);  // nobody holds it
  EXPECT_EQ(X_WaitForUpdate(h, 0), kNoUpdateWithinTimeout);  // not woken yet
  X_WakeUpSubscribers();
  EXPECT_EQ(X_WaitForUpdate(h, 1000), 0);
  EXPECT_EQ(X_WaitForUpdate(h, 0), kNoUpdateWithinTimeout);  // auto-reset
  // Records in the order the subscription got them, field tags ascending.
  EXPECT_EQ(Changed(h), (std::vector<Pair>{{10, 2}, {11, 5}}));
  EXPECT_EQ(Changed(h), std::vector<Pair>{});
  EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
  EXPECT_EQ(X_Unsubscribe(h), 0);
  EXPECT_EQ(X_IsSubscribed(10, 0, 1), 0);
  EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
}

TEST_F(SubscriptionApi, AWakeUpPassSignalsOnlyWhatChangedSinceThePassBefore) {
  const int32_t a = SubscribeTo("woken-a", {{1, 1}});
  const int32_t b = SubscribeTo("woken-b", {{2, 2}});
  ReportChange(1, 1);
  ReportChange(2, 2);
  X_WakeUpSubscribers();
  EXPECT_EQ(X_WaitForUpdate(a, 0), 0);
  EXPECT_EQ(X_WaitForUpdate(b, 0), 0);
  // No change since, and the marks are still uncollected: the first pass
  // took both wake-ups, so the second signals nobody.
  X_WakeUpSubscribers();
  EXPECT_EQ(X_WaitForUpdate(a, 0), kNoUpdateWithinTimeout);
  EXPECT_EQ(X_WaitForUpdate(b, 0), kNoUpdateWithinTimeout);
  // A change for b alone: the next pass signals b and only b, once.
  ReportChange(2, 2);
  X_WakeUpSubscribers();
  EXPECT_EQ(X_WaitForUpdate(a, 0), kNoUpdateWithinTimeout);
  EXPECT_EQ(X_WaitForUpdate(b, 0), 0);
  X_WakeUpSubscribers();
  EXPECT_EQ(X_WaitForUpdate(b, 0), kNoUpdateWithinTimeout);
  EXPECT_EQ(TheManager().Region().SubscriberSlot(a - 1)->NeedToWakeUp, 0);
  EXPECT_EQ(TheManager().Region().SubscriberSlot(b - 1)->NeedToWakeUp, 0);
  // What changed is still there to collect.
  EXPECT_EQ(Changed(a), (std::vector<Pair>{{1, 1}}));
  EXPECT_EQ(Changed(b), (std::vector<Pair>{{2, 2}}));
}

// The pairs of a collect come record by record in the order the
// subscription took its records, the first pair on a record deciding, and
// within a record by ascending (signed) field tag; neither the record ids,
// the order of the changes nor later pairs on a record change that.
TEST_F(SubscriptionApi, ChangedPairsFollowTheOrderTheRecordsWereTaken) {
  struct Case {
    const char* what;
    std::vector<Pair> subscribed;  // in the order given to X_Subscribe
    std::vector<Pair> added;       // then through X_UpdateSubscription
    std::vector<Pair> changed;     // in the order reported
    std::vector<Pair> expected;
  };
  const Case cases[] = {
      {"higher record id taken first", {{9, 1}, {2, 1}}, {}, {{2, 1}, {9, 1}},
       {{9, 1}, {2, 1}}},
      {"first pair on a record decides",
       {{9, 5}, {2, 3}, {2, 1}, {9, 1}},
       {},
       {{2, 3}, {9, 5}, {2, 1}, {9, 1}},
       {{9, 1}, {9, 5}, {2, 1}, {2, 3}}},
      {"tags ascend as signed numbers",
       {{9, 7}, {2, 0}, {9, -4}, {9, 2}},
       {},
       {{9, 7}, {2, 0}, {9, 2}, {9, -4}},
       {{9, -4}, {9, 2}, {9, 7}, {2, 0}}},
      {"records added later come after",
       {{9, 1}},
       {{2, 1}, {5, 1}, {9, 0}},
       {{5, 1}, {2, 1}, {9, 0}, {9, 1}},
       {{9, 0}, {9, 1}, {2, 1}, {5, 1}}},
      {"only changed pairs, records without changes left out",
       {{9, 1}, {4, 4}, {2, 1}, {2, 2}},
       {},
       {{2, 2}, {9, 1}},
       {{9, 1}, {2, 2}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "order" + std::to_string(n++);
    const int32_t h = SubscribeTo(name.c_str(), c.subscribed, {}, 0, 0);
    ASSERT_GT(h, 0) << c.what;
    for (const Pair& p : c.added) {
      int32_t outcome = -1;
      ASSERT_EQ(X_UpdateSubscription(h, p.first, p.second, 1, 0, &outcome), 0) << c.what;
      ASSERT_EQ(outcome, 0) << c.what;
    }
    for (const Pair& p : c.changed) ReportChange(p.first, p.second);
    EXPECT_EQ(Changed(h), c.expected) << c.what;
    ASSERT_EQ(X_Unsubscribe(h), 0);
  }
}

// A pair given up is out of the next collect even when its field slot has
// gone to another subscription meanwhile (a released slot is the next one
// claimed) and that one's mark is set: the collect walks only the slots the
// subscription holds now, and takes nobody else's mark.
TEST_F(SubscriptionApi, APairGivenUpIsNotCollectedThroughItsSlotsNextOwner) {
  const int32_t first = SubscribeTo("giver", {{1, 1}, {1, 2}});
  ASSERT_GT(first, 0);
  ASSERT_EQ(Changed(first), std::vector<Pair>{});  // the collect knows its pairs
  int32_t outcome = -1;
  ASSERT_EQ(X_UpdateSubscription(first, 1, 2, 2, 0, &outcome), 0);
  ASSERT_EQ(outcome, 0);
  const int32_t second = SubscribeTo("taker", {{1, 2}});
  ASSERT_GT(second, 0);
  ReportChange(1, 2);
  EXPECT_EQ(Changed(first), std::vector<Pair>{});
  EXPECT_EQ(Changed(second), (std::vector<Pair>{{1, 2}}));
}

TEST_F(SubscriptionApi, ChangedFieldsArraysAreTwoBuffersWithCodeThree) {
  const int32_t h = SubscribeTo("arrays", {{1, 1}, {1, 2}});
  ReportChange(1, 1);
  ReportChange(1, 2);
  _IDANDFT* pairs = nullptr;
  int16_t* codes = nullptr;
  int32_t count = -1;
  ASSERT_EQ(X_GetChangedFields(h, &pairs, &count, &codes), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(codes[0], 3);
  EXPECT_EQ(codes[1], 3);
  EXPECT_NE(static_cast<void*>(pairs), static_cast<void*>(codes));
  EXPECT_EQ(X_FreeDataBuffer(h, pairs), 0);
  EXPECT_EQ(X_FreeDataBuffer(h, pairs), kInvalidCacheBuffer);  // already back
  EXPECT_EQ(X_FreeDataBuffer(h, codes), 0);
  int local = 0;
  EXPECT_EQ(X_FreeDataBuffer(h, &local), kInvalidCacheBuffer);
}

TEST_F(SubscriptionApi, NothingChangedLeavesTheOutArgumentsAlone) {
  const int32_t h = SubscribeTo("quiet", {{1, 1}});
  _IDANDFT* pairs = reinterpret_cast<_IDANDFT*>(0x1);
  int16_t* codes = reinterpret_cast<int16_t*>(0x2);
  int32_t count = 99;
  ASSERT_EQ(X_GetChangedFields(h, &pairs, &count, &codes), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(pairs, reinterpret_cast<_IDANDFT*>(0x1));
  EXPECT_EQ(codes, reinterpret_cast<int16_t*>(0x2));
}

TEST_F(SubscriptionApi, QualityMasks) {
  // value layouts: type -19 carries its quality at byte 6, -17 none.
  struct Case {
    int16_t mask;
    int16_t data_type;
    int16_t quality;
    bool reaches;
  };
  const Case cases[] = {
      {0, -19, 2, true},   {1, -19, 0, true},   {1, -19, 1, false}, {8, -17, 0, true},
      {8, -19, -1, true},  {4, -19, 2, true},   {2, -19, 3, true},  {1, -19, 3, true},
      {4, -19, 3, false},  {8, -19, 3, false},  {2, -18, 1, true},  {8, -21, -1, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "mask" + std::to_string(n++);
    const int32_t h = SubscribeTo(name.c_str(), {{50, 7}}, {c.mask});
    uint8_t value[24] = {};
    const size_t at = c.data_type == -18 ? 4 : (c.data_type == -19 ? 6 : 10);
    std::memcpy(value + at, &c.quality, sizeof c.quality);
    ASSERT_EQ(X_ProcessSubscriptionData(_IDANDFT{50, 7}, c.data_type, value, _XUSTS{1, 0}), 0);
    EXPECT_EQ(Changed(h).size(), c.reaches ? 1u : 0u)
        << "mask " << c.mask << " type " << c.data_type << " quality " << c.quality;
    ASSERT_EQ(X_Unsubscribe(h), 0);
  }
}

TEST_F(SubscriptionApi, SameFieldChainEachCollectsItsOwnMark) {
  const int32_t a = SubscribeTo("a", {{7, 1}});
  const int32_t b = SubscribeTo("b", {{7, 1}});
  ReportChange(7, 1);
  EXPECT_EQ(Changed(a), (std::vector<Pair>{{7, 1}}));
  EXPECT_EQ(Changed(a), std::vector<Pair>{});
  EXPECT_EQ(Changed(b), (std::vector<Pair>{{7, 1}}));
  // Remove the head's pair while b holds it: b still gets changes.
  int32_t outcome = 1;
  ASSERT_EQ(X_UpdateSubscription(a, 7, 1, 2, 0, &outcome), 0);
  EXPECT_EQ(outcome, 0);
  ReportChange(7, 1);
  EXPECT_EQ(Changed(a), std::vector<Pair>{});
  EXPECT_EQ(Changed(b), (std::vector<Pair>{{7, 1}}));
  EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
}

TEST_F(SubscriptionApi, UpdateSubscriptionRequests) {
  const int32_t h = SubscribeTo("requests", {{3, 1}});
  struct Case {
    int32_t record, field, request, mask;
    int32_t outcome;
  };
  const Case cases[] = {
      {3, 2, 1, 0, 0},                            // add
      {3, 2, 1, 4, kPairAlreadySubscribed},       // add twice
      {3, 2, 3, 4, 0},                            // change the mask
      {3, 2, 3, 4, 0},                            // the same mask again
      {4, 1, 2, 0, kRecordNotSubscribed},         // remove on a record not held
      {4, 1, 3, 1, kRecordNotSubscribed},         // change on a record not held
      {3, 9, 2, 0, kFieldNotSubscribed},          // remove a field not held
      {3, 9, 3, 1, kFieldNotSubscribed},          // change a field not held
      {3, 2, 0, 0, kUpdateRequestNotSupported},
      {3, 2, 4, 0, kUpdateRequestNotSupported},
      {3, 2, -1, 0, kUpdateRequestNotSupported},
      {-1, 1, 1, 0, kInvalidRecordId},
      {0x200000, 1, 1, 0, kInvalidRecordId},
      {3, 2, 2, 12345, 0},                        // remove ignores the mask
  };
  for (const Case& c : cases) {
    int32_t outcome = 777;
    EXPECT_EQ(X_UpdateSubscription(h, c.record, c.field, c.request, c.mask, &outcome), 0);
    EXPECT_EQ(outcome, c.outcome) << c.record << "/" << c.field << " request " << c.request;
  }
  int32_t total = -1;
  ASSERT_EQ(X_GetSubscribedRecordAndFields(h, nullptr, nullptr, 0, &total), 0);
  EXPECT_EQ(total, 1);
  EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
}

TEST_F(SubscriptionApi, SubscriberCounterCountsSubscriptionsPerRecord) {
  const KrelRecordStruct* entry = TheManager().Region().Record(20);
  const int32_t a = SubscribeTo("counter-a", {{20, 1}, {20, 2}});
  EXPECT_EQ(entry->SubscriberCounter, 1);
  const int32_t b = SubscribeTo("counter-b", {{20, 1}});
  EXPECT_EQ(entry->SubscriberCounter, 2);
  int32_t outcome = 0;
  ASSERT_EQ(X_UpdateSubscription(b, 20, 1, 2, 0, &outcome), 0);
  EXPECT_EQ(entry->SubscriberCounter, 1);
  ASSERT_EQ(X_UpdateSubscription(b, 20, 3, 1, 0, &outcome), 0);
  EXPECT_EQ(entry->SubscriberCounter, 2);
  ASSERT_EQ(X_Unsubscribe(a), 0);
  ASSERT_EQ(X_Unsubscribe(b), 0);
  EXPECT_EQ(entry->SubscriberCounter, 0);
}

TEST_F(SubscriptionApi, SubscribeCodes) {
  const std::string name31(31, 'n');
  const std::string name32(32, 'n');
  ASSERT_GT(SubscribeTo(name31.c_str(), {}), 0);
  int32_t handle = 12345;
  EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, name32.c_str(), 0, &handle),
            kSubscriptionNameTooLong);
  std::string upper(31, 'N');
  EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, upper.c_str(), 0, &handle),
            kSubscriptionNameExists);
  // An empty name matches every free slot's empty name.
  EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, "", 0, &handle),
            kSubscriptionNameExists);
  EXPECT_EQ(X_Subscribe(nullptr, -1, 0, nullptr, 0, nullptr, "neg", 0, &handle),
            kSubscriberPairLimitExceeded);
  EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, nullptr, 0, &handle), kE_POINTER);
  EXPECT_EQ(X_Subscribe(nullptr, 2, 0, nullptr, 0, nullptr, "nulls", 0, &handle), kE_POINTER);
  EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, "nohandle", 0, nullptr), kE_POINTER);
  EXPECT_EQ(handle, 12345);  // never written on failure
}

// -2005 comes from either of two tests, each of which must hold on its own:
// the header's count of subscribers, and the search of the bitmap for a
// free slot.
TEST_F(SubscriptionApi, EverySlotTakenGivesTooManySubscribers) {
  const RegionView region = TheManager().Region();
  KrelSubscriptionHeader* header = TheManager().Header();
  std::vector<int32_t> handles;
  for (uint32_t i = 0; i + 1 < kSubscribers; ++i) {
    handles.push_back(SubscribeTo(("full" + std::to_string(i)).c_str(), {}));
    ASSERT_GT(handles.back(), 0);
  }
  const int32_t last_free = static_cast<int32_t>(kSubscribers) - 1;
  ASSERT_EQ(handles.size(), static_cast<size_t>(last_free));
  const uint32_t bitmap_word = region.SubscriberBitmap()[0];
  const int32_t counted = header->TotalSubscribers;

  struct Case {
    const char* what;
    bool count_full;   // the header counts every slot taken
    bool bitmap_full;  // the bitmap has no free slot
  };
  const Case cases[] = {
      {"count and bitmap full", true, true},
      {"only the count full", true, false},
      {"only the bitmap full", false, true},
  };
  for (const Case& c : cases) {
    header->TotalSubscribers = c.count_full ? static_cast<int32_t>(kSubscribers) : counted;
    // A set bit is a free slot.
    region.SubscriberBitmap()[0] =
        c.bitmap_full ? bitmap_word & ~(1u << last_free) : bitmap_word;
    // The count is tested before the names: an empty name, which a free
    // slot's empty name otherwise refuses with -2045, gets -2005 then.
    std::vector<const char*> names = {"one-too-many"};
    if (c.count_full) names.push_back("");
    for (const char* name : names) {
      int32_t handle = 777;
      EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, name, 0, &handle),
                kTooManySubscribers)
          << c.what << ", name \"" << name << "\"";
      EXPECT_EQ(handle, 777) << c.what;
    }
    // Refused before the claim: the free slot is as it was.
    EXPECT_EQ(region.SubscriberSlot(last_free)->State, kSlotFree) << c.what;
    EXPECT_EQ(region.SubscriberSlot(last_free)->ProcessId, 0) << c.what;
  }
  header->TotalSubscribers = counted;
  region.SubscriberBitmap()[0] = bitmap_word;
  // Once the last slot is really taken, the next subscriber is refused.
  const int32_t last = SubscribeTo("full-last", {});
  ASSERT_EQ(last, last_free + 1);
  int32_t handle = 777;
  EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, "one-too-many", 0, &handle),
            kTooManySubscribers);
  EXPECT_EQ(header->TotalSubscribers, static_cast<int32_t>(kSubscribers));
  // A slot given back is there to take again.
  ASSERT_EQ(X_Unsubscribe(handles.front()), 0);
  EXPECT_GT(SubscribeTo("one-too-many", {}), 0);
  EXPECT_TRUE(CheckRegion(region).ok);
}

TEST_F(SubscriptionApi, NameIsReadWithABound) {
  // 40 bytes without a terminator: only 32 of them may be looked at.
  char name[40];
  std::memset(name, 'z', sizeof name);
  int32_t handle = 0;
  EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, name, 0, &handle),
            kSubscriptionNameTooLong);
}

TEST_F(SubscriptionApi, PerPairResults) {
  _IDANDFT pairs[] = {{1, 1}, {1, 1}, {-5, 1}, {2, 2}, {0x200000, 0}};
  int16_t masks[] = {0, 0, 0, 0, 0};
  int32_t results[] = {0, 0, 0, 99, 0};
  int32_t handle = 0;
  ASSERT_EQ(X_Subscribe(pairs, 5, 0, masks, 0, results, "pairs", 0, &handle), 0);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], kPairAlreadySubscribed);
  EXPECT_EQ(results[2], kInvalidRecordId);
  EXPECT_EQ(results[3], 99);  // skipped: not 0 on entry
  EXPECT_EQ(results[4], kInvalidRecordId);
  int32_t total = 0;
  ASSERT_EQ(X_GetSubscribedRecordAndFields(handle, nullptr, nullptr, 0, &total), 0);
  EXPECT_EQ(total, 1);
  EXPECT_EQ(X_Unsubscribe(handle), 0);
}

TEST_F(SubscriptionApi, PairLimits) {
  // The fixture's region: 4 subscribers x 8 pairs.
  std::vector<_IDANDFT> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({i, 0});
  std::vector<int16_t> masks(9, 0);
  std::vector<int32_t> results(9, 0);
  int32_t handle = 0;
  EXPECT_EQ(X_Subscribe(nine.data(), 9, 0, masks.data(), 0, results.data(), "nine", 0, &handle),
            kSubscriberPairLimitExceeded);
  const int32_t h = SubscribeTo("eight", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0},
                                          {7, 0}});
  int32_t outcome = 0;
  ASSERT_EQ(X_UpdateSubscription(h, 8, 0, 1, 0, &outcome), 0);
  EXPECT_EQ(outcome, kTooManyRecordFieldPairs);
  // The failed add left no record behind and no count raised.
  EXPECT_EQ(TheManager().Region().Record(8)->SubscriberCounter, 0);
  EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
}

// A counter left off by a holder that died is compared as the signed number
// it is: one below 0 is not a full region.
TEST_F(SubscriptionApi, CountersAreComparedAsSignedNumbers) {
  // The fixture's region: 4 subscribers x 8 pairs, nobody subscribed.
  struct Case {
    const char* what;
    int32_t total_subscribers;
    int32_t total_pairs;
    int32_t pairs;
    int32_t result;
  };
  const Case cases[] = {
      {"TotalSubscribers -1", -1, 0, 1, kOk},
      {"TotalSubscribers at the limit", 4, 0, 1, kTooManySubscribers},
      {"TotalRecordFieldPairs -1", 0, -1, 8, kOk},
      {"room for 7 pairs, 8 asked", 0, 32 - 7, 8, kSystemPairLimitExceeded},
      {"TotalRecordFieldPairs above the slots", 0, 33, 0, kSystemPairLimitExceeded},
  };
  KrelSubscriptionHeader* header = TheManager().Header();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    header->TotalSubscribers = c.total_subscribers;
    header->TotalRecordFieldPairs = c.total_pairs;
    std::vector<_IDANDFT> pairs;
    for (int32_t i = 0; i < c.pairs; ++i) pairs.push_back({i, 0});
    std::vector<int16_t> masks(pairs.size(), 0);
    std::vector<int32_t> results(pairs.size(), 0);
    int32_t handle = 0;
    EXPECT_EQ(X_Subscribe(pairs.data(), c.pairs, 0, masks.data(), 0, results.data(), "signed", 0,
                          &handle),
              c.result);
    if (c.result == kOk) {
      EXPECT_EQ(X_Unsubscribe(handle), 0);
    }
    // The claim itself compares the same way when called without the
    // configuration check before it.
    header->TotalSubscribers = c.total_subscribers;
    auto* subscriber = new KrelSubscriber();
    int32_t direct = 0;
    const uint32_t claimed = subscriber->Initialize(direct, "direct", 0, false);
    EXPECT_EQ(claimed, c.total_subscribers < 4 ? 0u : static_cast<uint32_t>(kTooManySubscribers));
    if (claimed == 0) {
      EXPECT_EQ(X_Unsubscribe(direct), 0);
    } else {
      delete subscriber;
    }
    header->TotalSubscribers = 0;
    header->TotalRecordFieldPairs = 0;
    EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
  }
}

TEST_F(SubscriptionApi, EveryHandleTakingCallRefusesHandleZero) {
  _IDANDFT* pairs = nullptr;
  int16_t* codes = nullptr;
  int32_t count = 0, total = 0, outcome = 0;
  int fd = -1;
  EXPECT_EQ(X_WaitForUpdate(0, 0), kInvalidHandle);
  EXPECT_EQ(X_GetChangedFields(0, &pairs, &count, &codes), kInvalidHandle);
  EXPECT_EQ(X_UpdateSubscription(0, 1, 1, 1, 0, &outcome), kInvalidHandle);
  EXPECT_EQ(X_GetSubscribedRecordAndFields(0, nullptr, nullptr, 0, &total), kInvalidHandle);
  EXPECT_EQ(X_SetSubscriptionTimeout(0, 5), kInvalidHandle);
  EXPECT_EQ(X_FreeDataBuffer(0, &count), kInvalidHandle);
  EXPECT_EQ(X_GetWakeupDescriptor(0, &fd), kInvalidHandle);
  EXPECT_EQ(X_Unsubscribe(0), kInvalidHandle);
  EXPECT_EQ(X_Unsubscribe(-3), kInvalidHandle);
  EXPECT_EQ(X_Unsubscribe(3), kInvalidHandle);  // not held by this process
}

TEST_F(SubscriptionApi, SlotSweptByTheServerIsReportedOnceThenTheHandleIsGone) {
  const int32_t h = SubscribeTo("swept", {{1, 1}});
  // What the server's sweep leaves: the slot zeroed, then State 2.
  KrelSubscriberStruct* slot = TheManager().Region().SubscriberSlot(h - 1);
  std::memset(slot, 0, sizeof *slot);
  slot->State = kSlotSweptByServer;
  EXPECT_EQ(X_WaitForUpdate(h, 0), kTerminatedByTimeout);
  EXPECT_EQ(X_WaitForUpdate(h, 0), kInvalidHandle);
}

// What the server's sweep does to a slot: frees it and zeroes it, then
// writes State 2.
void SweepSlot(int32_t handle) {
  const RegionView region = TheManager().Region();
  MarkSubscriberSlot(region, handle - 1, true);
  KrelSubscriberStruct* slot = region.SubscriberSlot(handle - 1);
  std::memset(slot, 0, sizeof *slot);
  slot->State = kSlotSweptByServer;
}

TEST_F(SubscriptionApi, AnOrphanAndTheNewOwnerOfItsSlotShareAHandleUntilTheOrphanIsDropped) {
  const int32_t old_handle = SubscribeTo("orphan", {});
  SweepSlot(old_handle);
  // The slot is claimed again in this same process: two objects, one handle.
  const int32_t new_handle = SubscribeTo("heir", {{5, 5}});
  ASSERT_EQ(new_handle, old_handle);
  // The first check meets the orphan: its slot names another event.
  EXPECT_EQ(X_WaitForUpdate(new_handle, 0), kInvalidWakeUpEventHandle);
  // From then on the handle reaches the new subscription.
  ReportChange(5, 5);
  EXPECT_EQ(Changed(new_handle), (std::vector<Pair>{{5, 5}}));
  EXPECT_EQ(X_WaitForUpdate(new_handle, 0), kNoUpdateWithinTimeout);
}

TEST_F(SubscriptionApi, UnsubscribeAfterTheSweepLeavesTheRegionAsTheServerLeftIt) {
  const int32_t h = SubscribeTo("swept-then-ended", {});
  SweepSlot(h);
  const KrelSubscriberStruct before = *TheManager().Region().SubscriberSlot(h - 1);
  const int32_t total = TheManager().Header()->TotalSubscribers;
  EXPECT_EQ(X_Unsubscribe(h), 0);
  EXPECT_EQ(std::memcmp(&before, TheManager().Region().SubscriberSlot(h - 1), sizeof before), 0);
  EXPECT_EQ(TheManager().Header()->TotalSubscribers, total);
  EXPECT_EQ(X_Unsubscribe(h), kInvalidHandle);
}

TEST_F(SubscriptionApi, SubscribedPairsNewestFirstAndCapacity) {
  const int32_t h = SubscribeTo("listing", {{1, 1}, {2, 2}, {3, 3}}, {1, 2, 4});
  _IDANDFT pairs[2] = {{-1, -1}, {-1, -1}};
  int16_t masks[2] = {-1, -1};
  int32_t total = 0;
  ASSERT_EQ(X_GetSubscribedRecordAndFields(h, pairs, masks, 2, &total), 0);
  EXPECT_EQ(total, 3);
  EXPECT_EQ(pairs[0].RecordId, 3);
  EXPECT_EQ(masks[0], 4);
  EXPECT_EQ(pairs[1].RecordId, 2);
  EXPECT_EQ(masks[1], 2);
}

TEST_F(SubscriptionApi, TimeoutDefaultsAndChanges) {
  const int32_t h = SubscribeTo("timeout", {}, {}, 0);
  KrelSubscriberStruct* slot = TheManager().Region().SubscriberSlot(h - 1);
  EXPECT_EQ(slot->Timeout, 30);  // the header's
  EXPECT_EQ(X_SetSubscriptionTimeout(h, -4), 0);
  EXPECT_EQ(slot->Timeout, -4);  // stored as given
  const int32_t h2 = SubscribeTo("timeout2", {}, {}, 9);
  EXPECT_EQ(TheManager().Region().SubscriberSlot(h2 - 1)->Timeout, 9);
}

TEST_F(SubscriptionApi, RecordIdsOutsideTheTableAreNeverUsed) {
  const int32_t bad[] = {-1, -2147483647 - 1, 0x200000, 0x7FFFFFFF};
  for (int32_t id : bad) {
    EXPECT_EQ(X_IsSubscribed(id, 0, 1), 0);
    EXPECT_EQ(X_IsSubscribed(id, 0, 0), 0);
    uint8_t value[24] = {};
    EXPECT_EQ(X_ProcessSubscriptionData(_IDANDFT{id, 0}, -19, value, _XUSTS{1, 0}), 0);
  }
  EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
}

// args: cache folder. Calls X_Subscribe before any set-up, then sets the
// region up and makes it fail in other ways and succeed once; prints each
// result on a line.
KREL_CHILD_MAIN(SubscribeFailures) {
  int32_t handle = 0;
  const std::string too_long(32, 'x');
  std::vector<int32_t> results;
  results.push_back(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, "early", 0, &handle));
  if (X_SetupSubscriptionAPI(4, 8, 30, 1024, args.at(0).c_str()) != 0) return 1;
  results.push_back(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, too_long.c_str(), 0, &handle));
  results.push_back(X_Subscribe(nullptr, -1, 0, nullptr, 0, nullptr, "negative", 0, &handle));
  results.push_back(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, "no-handle", 0, nullptr));
  results.push_back(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, "fine", 0, &handle));
  if (results.back() == 0) X_Unsubscribe(handle);
  X_EndSubscriptionAPI();
  for (int32_t result : results) std::printf("%d\n", result);
  return 0;
}

// Every failure of X_Subscribe, a manager that cannot attach included,
// closes with the Error-level line "X_Subscribe " carrying the code, just
// before the exit line; a success writes none.
TEST(SubscribeTrace, EveryFailureEndsWithTheSubscribeErrorLine) {
  test::ScopedIpcPrefix prefix;
  test::ScopedTempDir dir;
  test::ChildTrace trace(/*information=*/true);
  test::ChildProcess child("SubscribeFailures", {dir.path() + "/cache"});
  std::vector<int32_t> results;
  for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) {
    results.push_back(std::stoi(line));
  }
  ASSERT_EQ(child.Wait(), 0);
  const std::vector<int32_t> expected_results = {2, kSubscriptionNameTooLong,
                                                 kSubscriberPairLimitExceeded, kE_POINTER, 0};
  ASSERT_EQ(results, expected_results) << "2: no region to attach to";

  const std::string log = trace.LogOf(child.pid());
  // One entry in `calls` per X_Subscribe: its lines, entry to exit.
  const std::vector<std::vector<std::string>> calls =
      test::CallsOf(test::TraceTexts(log), "X_Subscribe");
  ASSERT_EQ(calls.size(), results.size()) << log;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::vector<std::string>& lines = calls[i];
    ASSERT_GE(lines.size(), 2u) << "call " << i;
    EXPECT_EQ(lines.back(), "Leaving X_Subscribe: S_OK") << "call " << i << "\n" << log;
    std::vector<std::string> subscribe_errors;
    for (const std::string& text : lines) {
      if (text.rfind("X_Subscribe ", 0) == 0) subscribe_errors.push_back(text);
    }
    if (results[i] == 0) {
      EXPECT_EQ(subscribe_errors, std::vector<std::string>{}) << "call " << i;
      continue;
    }
    const std::string expected = "X_Subscribe : " + QvDebugLogger::GetResultText(results[i]);
    EXPECT_EQ(subscribe_errors, std::vector<std::string>{expected}) << "call " << i;
    EXPECT_EQ(lines[lines.size() - 2], expected) << "call " << i << "\n" << log;
  }
}

}  // namespace
}  // namespace krel
