// The server's sweep of subscriptions that stopped reading
// (X_CleanupSubscribers): who is judged timed out, what a removal does to
// the chains, counts and slots of the region, and the sweep in a process
// that never attached. Subscriber processes meeting the sweep are in
// subscription_sweep_process_test.cpp, races in
// subscription_sweep_race_test.cpp.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "api/time_conversions.h"
#include "base/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/queue/queue_crash_points.h"
#include "region/field_chains.h"
#include "region/subscriber_slot.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/subscription_fixture.h"
#include "support/sweep_support.h"

namespace krel {
namespace {

using test::ChildProcess;
using test::ExpectRegionSound;
using test::ExpectSwept;
using test::FieldSlotsOf;
using test::IsFieldSlotFree;
using test::IsSubscriberSlotFree;
using test::Pair;
using test::QueueFilesOf;
using test::ReadCached;
using test::SetStamp;
using test::SlotOfHandle;
using test::SubscribeTo;
using test::TheRegion;
using test::kMinutesPerDay;
using test::kSecondsPerDay;

// The DATE of a whole second since 1970, made as the library's clock makes
// every stamp and the sweep's time (GetCurrentDateTime).
double DateOfSecond(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  const platform::SystemTime time{static_cast<uint16_t>(parts.tm_year + 1900),
                                  static_cast<uint16_t>(parts.tm_mon + 1),
                                  static_cast<uint16_t>(parts.tm_wday),
                                  static_cast<uint16_t>(parts.tm_mday),
                                  static_cast<uint16_t>(parts.tm_hour),
                                  static_cast<uint16_t>(parts.tm_min),
                                  static_cast<uint16_t>(parts.tm_sec),
                                  0};
  double date = 0.0;
  EXPECT_TRUE(SystemTimeToVariantTime(time, &date)) << seconds;
  return date;
}

// A slot in use with the given time-out and last read.
KrelSubscriberStruct ActiveSlot(int32_t timeout_minutes, double last_read) {
  KrelSubscriberStruct slot{};
  slot.ProcessId = 1;
  slot.State = kSlotActive;
  slot.Timeout = timeout_minutes;
  slot.LastReadTime = last_read;
  return slot;
}

// ---- who is judged timed out --------------------------------------------

// The rule on one slot, at a moment given by hand. Stamps and the sweep's
// time are whole seconds from the clock, so "exactly the time-out ago" is
// two such stamps that far apart; the moments are spread over two
// centuries so that every rounding of the DATE arithmetic occurs.
TEST(SweepJudgement, ASlotHasTimedOutOnlyOnceMoreThanItsTimeOutHasPassed) {
  struct Case {
    int32_t timeout_minutes;
    int64_t seconds_since_read;
    bool timed_out;
    const char* what;
  };
  const Case cases[] = {
      {60, 61 * 60, true, "a minute past the time-out"},
      {60, 60 * 60, false, "exactly the time-out: kept"},
      {60, 60 * 60 + 1, true, "a second past the time-out"},
      {60, 60 * 60 - 1, false, "a second short of the time-out"},
      {1, 2 * 60, true, "two minutes against one"},
      {1440, 86400, false, "exactly a day"},
      {1440, 86401, true, "a day and a second"},
      {INT32_MAX, 3650LL * 86400, false, "the longest time-out, ten years on"},
      {0, 1, true, "no time-out: a second after the read"},
      {0, 0, false, "no time-out, read this very second: no time has passed"},
      {-1, 0, true, "a negative time-out, read this very second"},
      {-1, -59, true, "a negative time-out, a stamp less than its minute ahead"},
      {INT32_MIN, 0, true, "the most negative time-out"},
  };
  std::mt19937_64 random(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int wrong = 0;
    for (int i = 0; i < 2000; ++i) {
      // 1970 to 2170
      const int64_t read_at = static_cast<int64_t>(random() % (200LL * 365 * 86400));
      const KrelSubscriberStruct slot = ActiveSlot(c.timeout_minutes, DateOfSecond(read_at));
      if (HasTimedOut(&slot, DateOfSecond(read_at + c.seconds_since_read)) != c.timed_out) {
        if (wrong++ == 0) ADD_FAILURE() << "read at second " << read_at;
      }
    }
    EXPECT_EQ(wrong, 0) << "moments judged wrongly, of 2000";
  }
}

// The same rule with stamps made by hand as a time-out in days before the
// sweep's moment, which a test or a restore may write.
TEST(SweepJudgement, StampsMadeAsMinutesBeforeTheSweepAreJudgedByTheSameRule) {
  const double now = GetCurrentDateTime();
  ASSERT_GT(now, 0.0);
  struct Case {
    int32_t timeout_minutes;
    double minutes_since_read;
    bool timed_out;
  };
  const Case cases[] = {
      {60, 61, true},   {60, 60, false}, {60, 59.99, false}, {60, 60.01, true},
      {0, 0.001, true}, {0, 0, false},   {-1, 0, true},      {-1, -0.99, true},
      {-5, -6, false},  {30, 1e6, true},
  };
  for (const Case& c : cases) {
    const KrelSubscriberStruct slot =
        ActiveSlot(c.timeout_minutes, now - c.minutes_since_read / kMinutesPerDay);
    EXPECT_EQ(HasTimedOut(&slot, now), c.timed_out)
        << "time-out " << c.timeout_minutes << ", read " << c.minutes_since_read
        << " minutes before";
  }
}

class Sweep : public test::ServerFixture {};

// The sweep end to end on this process's subscriptions, with stamps far
// from the boundary, so that the clock moving on during the test changes
// nothing: each one is either removed and learns of it, or kept and works.
TEST_F(Sweep, RemovesEverySubscriptionPastItsTimeOutAndNoOther) {
  struct Case {
    int32_t timeout_minutes;
    double seconds_since_read;
    bool removed;
    const char* what;
  };
  const Case cases[] = {
      {60, 90 * 60, true, "read 90 minutes ago, time-out 60"},
      {60, 30 * 60, false, "read 30 minutes ago, time-out 60"},
      {0, 10, true, "time-out 0, read 10 seconds ago"},
      {-1, 0, true, "a negative time-out, read just now"},
      {1440, 2 * 86400, true, "read two days ago, time-out a day"},
      {1440, 23 * 3600, false, "read 23 hours ago, time-out a day"},
      {1, 0, false, "time-out a minute, read just now"},
      {INT32_MAX, 100 * 86400, false, "the longest time-out"},
  };
  // The fixture's region has four slots: the cases go in batches of four.
  for (size_t first = 0; first < std::size(cases); first += kSubscribers) {
    const size_t end = std::min(std::size(cases), first + kSubscribers);
    std::vector<int32_t> handles;
    for (size_t i = first; i < end; ++i) {
      const int32_t h = SubscribeTo(("case" + std::to_string(i)).c_str(), {{1, 1}});
      ASSERT_GT(h, 0);
      ASSERT_EQ(X_SetSubscriptionTimeout(h, cases[i].timeout_minutes), 0);
      SetStamp(h - 1, GetCurrentDateTime() - cases[i].seconds_since_read / kSecondsPerDay);
      handles.push_back(h);
    }
    const int32_t before = TheManager().Header()->TotalSubscribers;
    X_CleanupSubscribers();
    const auto removed = std::count_if(cases + first, cases + end, [](const Case& c) { return c.removed; });
    EXPECT_EQ(TheManager().Header()->TotalSubscribers, before - removed);
    for (size_t i = first; i < end; ++i) {
      SCOPED_TRACE(cases[i].what);
      const int32_t h = handles[i - first];
      if (cases[i].removed) {
        ExpectSwept(h - 1);
        EXPECT_EQ(X_WaitForUpdate(h, 0), kTerminatedByTimeout);
        EXPECT_EQ(X_WaitForUpdate(h, 0), kInvalidHandle);
      } else {
        EXPECT_EQ(SlotOfHandle(h)->State, kSlotActive);
        EXPECT_EQ(SlotOfHandle(h)->ProcessId, static_cast<int32_t>(getpid()));
        test::ReportChange(1, 1);
        EXPECT_EQ(test::Changed(h), (std::vector<Pair>{{1, 1}}));
        EXPECT_EQ(X_Unsubscribe(h), 0);
      }
    }
    ExpectRegionSound();
  }
}

// A slot without a ProcessId is not a subscription, whatever else it
// holds: the sweep leaves every byte of it as it is.
TEST_F(Sweep, NeverTouchesASlotWithoutAProcessId) {
  // A subscription the same sweep does remove, to show that it ran.
  const int32_t doomed = SubscribeTo("doomed", {{2, 2}});
  ASSERT_GT(doomed, 0);
  ASSERT_EQ(X_SetSubscriptionTimeout(doomed, -1), 0);
  constexpr int32_t kGhost = 3;
  ASSERT_TRUE(IsSubscriberSlotFree(kGhost));
  for (const int16_t state : {kSlotFree, kSlotActive, kSlotSweptByServer, kSlotInvalidated}) {
    SCOPED_TRACE("State " + std::to_string(state));
    KrelSubscriberStruct* ghost = TheRegion().SubscriberSlot(kGhost);
    {
      RegionLock lock;
      ASSERT_TRUE(lock.held());
      std::memset(static_cast<void*>(ghost), 0, sizeof *ghost);
      ghost->State = state;
      ghost->Timeout = -1;
      ghost->WakeupEventHandle = 77;
      std::strcpy(ghost->SubscriberName, "ghost");
      StoreLastReadTime(ghost, 1.0);  // 1899-12-31
    }
    const KrelSubscriberStruct before = *ghost;
    const KrelSubscriptionHeader header_before = *TheManager().Header();
    X_CleanupSubscribers();
    EXPECT_EQ(std::memcmp(&before, ghost, sizeof before), 0);
    EXPECT_TRUE(IsSubscriberSlotFree(kGhost));
    if (state == kSlotFree) {
      ExpectSwept(doomed - 1);
      EXPECT_EQ(TheManager().Header()->TotalSubscribers, header_before.TotalSubscribers - 1);
    } else {
      EXPECT_EQ(std::memcmp(&header_before, TheManager().Header(), sizeof header_before), 0);
    }
  }
  std::memset(static_cast<void*>(TheRegion().SubscriberSlot(kGhost)), 0,
              sizeof(KrelSubscriberStruct));
  EXPECT_EQ(X_WaitForUpdate(doomed, 0), kTerminatedByTimeout);
  ExpectRegionSound();
}

// ---- what a removal does to the region -----------------------------------

// Room for a subscription holding pairs in every position at once.
class SweepRegion : public test::ServerFixture {
 protected:
  SweepRegion() : ServerFixture(4, 64) {}
};

// The field slot that subscription `handle` holds for `pair`; 0 if none.
BasedOffset SlotFor(int32_t handle, Pair pair) {
  BasedOffset found = 0;
  const RegionView region = TheRegion();
  VisitSubscriberChain(region, SlotOfHandle(handle)->FirstFieldEntry, [&](KrelFieldStruct* slot) {
    if (slot->RecordId == pair.first && slot->FieldId == pair.second) {
      found = OffsetOfSlot(region, slot);
    }
    return found == 0;
  });
  return found;
}

KrelFieldStruct* FieldAt(BasedOffset offset) { return TheRegion().FieldAt(offset); }

// Takes subscription `handle` away by the sweep: its time-out made
// negative, so that it is due whatever the clock says.
void SweepAway(int32_t handle) {
  ASSERT_EQ(X_SetSubscriptionTimeout(handle, -1), 0);
  X_CleanupSubscribers();
}

// Removing one pair from its record's chains, for each place a pair can
// hold there: only the links the removal must change are changed, every
// other byte of every field slot and record entry stays as it was, and
// the subscription's own slots are freed and zeroed.
TEST_F(SweepRegion, RemovingAPairRelinksOnlyItsNeighbours) {
  enum Who { kTarget, kOther, kThird };
  struct Step {
    Who who;
    Pair pair;
  };
  // A link the removal must set: the Next or Same pointer of a field slot,
  // or a record's FirstFieldEntry, to a slot (all as before the sweep).
  struct Change {
    enum Kind { kNext, kSame, kFirst } kind;
    BasedOffset slot;   // kNext, kSame: whose link; kFirst: unused
    int32_t record;     // kFirst only
    BasedOffset value;
  };
  // What the removal of the target's pair `pair` must change, read from
  // the chains before the sweep.
  using Expect = std::vector<Change> (*)(BasedOffset target, Pair pair);
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Pair pair;  // the target's pair whose place is under test
    Expect expect;
  };
  const Case cases[] = {
      {"the record's first head, alone on its field",
       {{kTarget, {30, 1}}, {kOther, {30, 2}}},
       {30, 1},
       [](BasedOffset t, Pair p) {
         return std::vector<Change>{{Change::kFirst, 0, p.first, FieldAt(t)->NextPointer}};
       }},
      {"a later head, alone on its field",
       {{kOther, {31, 1}}, {kTarget, {31, 2}}, {kOther, {31, 3}}},
       {31, 2},
       [](BasedOffset t, Pair p) {
         const BasedOffset before = TheRegion().Record(p.first)->FirstFieldEntry;
         return std::vector<Change>{{Change::kNext, before, 0, FieldAt(t)->NextPointer}};
       }},
      {"the record's first head, another behind it",
       {{kTarget, {32, 1}}, {kOther, {32, 1}}, {kOther, {32, 4}}},
       {32, 1},
       [](BasedOffset t, Pair p) {
         const BasedOffset next = FieldAt(t)->SamePointer;
         return std::vector<Change>{{Change::kNext, next, 0, FieldAt(t)->NextPointer},
                                    {Change::kFirst, 0, p.first, next}};
       }},
      {"a later head, two others behind it",
       {{kOther, {33, 1}}, {kTarget, {33, 2}}, {kOther, {33, 2}}, {kThird, {33, 2}},
        {kOther, {33, 3}}},
       {33, 2},
       [](BasedOffset t, Pair p) {
         const BasedOffset before = TheRegion().Record(p.first)->FirstFieldEntry;
         const BasedOffset next = FieldAt(t)->SamePointer;
         // The third stays behind the new head: its Same link is unchanged.
         EXPECT_NE(FieldAt(next)->SamePointer, 0u);
         return std::vector<Change>{{Change::kNext, next, 0, FieldAt(t)->NextPointer},
                                    {Change::kNext, before, 0, next}};
       }},
      {"behind the head, another behind it",
       {{kOther, {34, 1}}, {kTarget, {34, 1}}, {kThird, {34, 1}}},
       {34, 1},
       [](BasedOffset t, Pair p) {
         KrelFieldStruct* before = FieldAt(TheRegion().Record(p.first)->FirstFieldEntry);
         while (before->SamePointer != t) before = FieldAt(before->SamePointer);
         return std::vector<Change>{
             {Change::kSame, OffsetOfSlot(TheRegion(), before), 0, FieldAt(t)->SamePointer}};
       }},
      {"last behind the head",
       {{kOther, {35, 1}}, {kThird, {35, 1}}, {kTarget, {35, 1}}},
       {35, 1},
       [](BasedOffset t, Pair p) {
         KrelFieldStruct* before = FieldAt(TheRegion().Record(p.first)->FirstFieldEntry);
         while (before->SamePointer != t) before = FieldAt(before->SamePointer);
         return std::vector<Change>{
             {Change::kSame, OffsetOfSlot(TheRegion(), before), 0, FieldAt(t)->SamePointer}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t handles[] = {SubscribeTo("target", {}), SubscribeTo("other", {}),
                               SubscribeTo("third", {})};
    for (int32_t h : handles) ASSERT_GT(h, 0);
    for (const Step& step : c.steps) {
      int32_t outcome = -1;
      ASSERT_EQ(X_UpdateSubscription(handles[step.who], step.pair.first, step.pair.second, 1, 0,
                                     &outcome),
                0);
      ASSERT_EQ(outcome, 0);
    }
    const int32_t target = handles[kTarget];
    const BasedOffset target_slot = SlotFor(target, c.pair);
    ASSERT_NE(target_slot, 0u);
    const std::vector<Change> changes = c.expect(target_slot, c.pair);
    // The whole field section and the record's entry, as they must be after.
    const RegionView region = TheRegion();
    const uint32_t count = region.FieldSlotCount();
    std::vector<KrelFieldStruct> expected(region.FieldSlot(0), region.FieldSlot(0) + count);
    KrelRecordStruct expected_record = *region.Record(c.pair.first);
    expected_record.SubscriberCounter -= 1;
    for (const Change& change : changes) {
      if (change.kind == Change::kFirst) {
        expected_record.FirstFieldEntry = change.value;
      } else {
        KrelFieldStruct& slot = expected[static_cast<size_t>(region.FieldIndexOf(change.slot))];
        (change.kind == Change::kNext ? slot.NextPointer : slot.SamePointer) = change.value;
      }
    }
    const std::vector<int32_t> freed = FieldSlotsOf(target - 1);
    for (int32_t index : freed) expected[static_cast<size_t>(index)] = KrelFieldStruct{};
    const int32_t subscribers = region.header()->TotalSubscribers;
    const int32_t pairs = region.header()->TotalRecordFieldPairs;

    SweepAway(target);

    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(std::memcmp(&expected[i], region.FieldSlot(static_cast<int32_t>(i)),
                            sizeof(KrelFieldStruct)),
                0)
          << "field slot " << i;
    }
    for (int32_t index : freed) EXPECT_TRUE(IsFieldSlotFree(index)) << "field slot " << index;
    EXPECT_EQ(std::memcmp(&expected_record, region.Record(c.pair.first), sizeof expected_record),
              0)
        << "record " << c.pair.first;
    ExpectSwept(target - 1);
    EXPECT_EQ(region.header()->TotalSubscribers, subscribers - 1);
    EXPECT_EQ(region.header()->TotalRecordFieldPairs, pairs - static_cast<int32_t>(freed.size()));
    ExpectRegionSound();
    EXPECT_EQ(X_WaitForUpdate(target, 0), kTerminatedByTimeout);
    EXPECT_EQ(X_Unsubscribe(handles[kOther]), 0);
    EXPECT_EQ(X_Unsubscribe(handles[kThird]), 0);
  }
}

// A record is counted once per subscription however many of its fields it
// holds, so a removal lowers each record's count by one; a count that is 0
// already (which only damage leaves) stays 0.
TEST_F(SweepRegion, ARemovalLowersEachRecordsCountOnceAndNeverBelowZero) {
  const int32_t target = SubscribeTo("target", {{10, 1}, {10, 2}, {10, 3}, {11, 7}, {12, 1}});
  const int32_t other = SubscribeTo("other", {{10, 2}});
  ASSERT_GT(target, 0);
  ASSERT_GT(other, 0);
  const RegionView region = TheRegion();
  ASSERT_EQ(region.Record(10)->SubscriberCounter, 2);
  ASSERT_EQ(region.Record(11)->SubscriberCounter, 1);
  {
    RegionLock lock;
    ASSERT_TRUE(lock.held());
    region.Record(12)->SubscriberCounter = 0;
  }
  const std::vector<int32_t> freed = FieldSlotsOf(target - 1);
  ASSERT_EQ(freed.size(), 5u);

  SweepAway(target);

  EXPECT_EQ(region.Record(10)->SubscriberCounter, 1);
  EXPECT_EQ(region.Record(11)->SubscriberCounter, 0);
  EXPECT_EQ(region.Record(12)->SubscriberCounter, 0);
  // Record 10 keeps the other's pair alone; 11 and 12 are empty.
  const BasedOffset kept = SlotFor(other, {10, 2});
  EXPECT_EQ(region.Record(10)->FirstFieldEntry, kept);
  EXPECT_EQ(FieldAt(kept)->NextPointer, 0u);
  EXPECT_EQ(FieldAt(kept)->SamePointer, 0u);
  EXPECT_EQ(region.Record(11)->FirstFieldEntry, 0u);
  EXPECT_EQ(region.Record(12)->FirstFieldEntry, 0u);
  for (int32_t index : freed) {
    EXPECT_TRUE(IsFieldSlotFree(index));
    const KrelFieldStruct zero{};
    EXPECT_EQ(std::memcmp(region.FieldSlot(index), &zero, sizeof zero), 0) << index;
  }
  EXPECT_EQ(region.header()->TotalSubscribers, 1);
  EXPECT_EQ(region.header()->TotalRecordFieldPairs, 1);
  ExpectSwept(target - 1);
  ExpectRegionSound();
  // The other subscription still collects its pair.
  test::ReportChange(10, 2);
  EXPECT_EQ(test::Changed(other), (std::vector<Pair>{{10, 2}}));
}

// A subscription without pairs is removed all the same, its queue with it.
TEST_F(SweepRegion, ASubscriptionWithoutPairsIsRemovedWithItsQueue) {
  const int32_t bare = SubscribeTo("bare", {}, {}, 0, 1);
  ASSERT_GT(bare, 0);
  ASSERT_EQ(SlotOfHandle(bare)->FirstFieldEntry, 0u);
  ASSERT_EQ(SlotOfHandle(bare)->IsCacheOn, 1);
  const int32_t pairs = TheManager().Header()->TotalRecordFieldPairs;
  EXPECT_EQ(ReadCached(bare).result, kNoCachedData);
  ASSERT_EQ(QueueFilesOf(cache_dir(), "bare").size(), 3u) << "the read opened the queue";
  SweepAway(bare);
  ExpectSwept(bare - 1);
  EXPECT_EQ(TheManager().Header()->TotalSubscribers, 0);
  EXPECT_EQ(TheManager().Header()->TotalRecordFieldPairs, pairs);
  EXPECT_EQ(QueueFilesOf(cache_dir(), "bare"), std::vector<std::string>{});
  ExpectRegionSound();
  EXPECT_EQ(X_WaitForUpdate(bare, 0), kTerminatedByTimeout);
}

// At the first queue file made, ages the last read of the subscription
// "early" by two days and sweeps, once.
void SweepAtTheFirstQueueFile(platform::QueueCrashPoint point, void* swept) {
  auto* done = static_cast<bool*>(swept);
  if (point != platform::QueueCrashPoint::kQueueFileMade || *done) return;
  *done = true;
  for (int32_t index = 0; index < static_cast<int32_t>(TheRegion().SubscriberSlotCount()); ++index) {
    if (std::strcmp(TheRegion().SubscriberSlot(index)->SubscriberName, "early") == 0) {
      SetStamp(index, GetCurrentDateTime() - 2);
    }
  }
  X_CleanupSubscribers();
}

// A sweep that takes a new caching subscription away between the claim of
// its slot and the making of its queue files (a server time-out of 0 lets
// it) removes files that do not exist yet. The files made afterwards
// belong to no one, and nobody else would ever remove them.
TEST_F(SweepRegion, ASweepBeforeTheQueueFilesAreMadeLeavesNoFileBehind) {
  bool swept = false;
  platform::SetQueueStepObserver(SweepAtTheFirstQueueFile, &swept);
  const int32_t early = SubscribeTo("early", {}, {}, 60, 1);
  platform::SetQueueStepObserver(nullptr, nullptr);
  ASSERT_TRUE(swept) << "no queue file was made";
  ASSERT_GT(early, 0);
  ExpectSwept(early - 1);
  EXPECT_EQ(QueueFilesOf(cache_dir(), "early"), std::vector<std::string>{});
  EXPECT_EQ(X_WaitForUpdate(early, 0), kTerminatedByTimeout);
  ExpectRegionSound();
  // The name is free for a subscription that keeps its files.
  const int32_t next = SubscribeTo("early", {{1, 1}}, {}, 60, 1);
  ASSERT_GT(next, 0);
  EXPECT_EQ(QueueFilesOf(cache_dir(), "early").size(), 3u);
  EXPECT_EQ(X_Unsubscribe(next), 0);
  ExpectRegionSound();
}

// Reports whether this fresh process is attached after X_CleanupSubscribers.
KREL_CHILD_MAIN(SweepWithoutAttaching) {
  (void)args;
  X_CleanupSubscribers();
  std::printf("attached %d mapped %d\n", TheManager().IsAttached() ? 1 : 0,
              g_BaseAddress != nullptr ? 1 : 0);
  return 0;
}

// The sweep needs the region but never attaches to it: in a process that
// has not, it only says so, even while a region with a subscription due
// for removal exists.
TEST_F(Sweep, InAProcessThatNeverAttachedItOnlySaysSo) {
  const int32_t due = SubscribeTo("due", {});
  ASSERT_GT(due, 0);
  ASSERT_EQ(X_SetSubscriptionTimeout(due, -1), 0);
  test::ChildTrace trace(/*information=*/true);
  ChildProcess child("SweepWithoutAttaching");
  EXPECT_EQ(child.ReadLine(), "attached 0 mapped 0");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(test::TraceTexts(trace.LogOf(child.pid())),
            (std::vector<std::string>{"Entering X_CleanupSubscribers: S_OK",
                                      "X_CleanupSubscribers : subscription is not enabled.: S_OK",
                                      "Leaving X_CleanupSubscribers: S_OK"}));
  EXPECT_EQ(SlotOfHandle(due)->State, kSlotActive);
  EXPECT_EQ(X_Unsubscribe(due), 0);
}

}  // namespace
}  // namespace krel
