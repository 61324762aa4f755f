// The server's sweep of subscriptions that stopped reading
// (X_CleanupSubscribers): who is judged timed out, what the removal does
// to the region, how a swept process learns of it, and the sweep racing
// real subscriber processes that subscribe, change their pairs, collect,
// read their caches and unsubscribe meanwhile.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KrelSubAPI.h"
#include "api/time_conversions.h"
#include "base/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/queue/queue_paths.h"
#include "region/field_chains.h"
#include "region/region_check.h"
#include "region/subscriber_slot.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/collect_guard.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace krel {
namespace {

using test::ChildProcess;
using test::Pair;
using test::SubscribeTo;

constexpr double kSecondsPerDay = 86400.0;
constexpr double kMinutesPerDay = 1440.0;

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

RegionView TheRegion() { return TheManager().Region(); }

KrelSubscriberStruct* SlotOfHandle(int32_t handle) { return TheRegion().SubscriberSlot(handle - 1); }

bool IsSubscriberSlotFree(int32_t index) {
  const uint32_t* bitmap = TheRegion().SubscriberBitmap();
  return (bitmap[index / 32] >> (index % 32) & 1u) != 0;
}

bool IsFieldSlotFree(int32_t index) {
  const uint32_t* bitmap = TheRegion().FieldBitmap();
  return (bitmap[index / 32] >> (index % 32) & 1u) != 0;
}

// Writes slot `index`'s LastReadTime under the region mutex, as its owner
// would, so that an owner in another process never meets a torn stamp.
void SetStamp(int32_t index, double stamp) {
  RegionLock lock;
  ASSERT_TRUE(lock.held()) << lock.result();
  StoreLastReadTime(TheRegion().SubscriberSlot(index), stamp);
}

double StampOf(int32_t index) { return LoadLastReadTime(TheRegion().SubscriberSlot(index)); }

// What the sweep leaves of a removed subscription: the slot free, every
// byte zero but State, which is 2.
void ExpectSwept(int32_t index) {
  const KrelSubscriberStruct* slot = TheRegion().SubscriberSlot(index);
  EXPECT_TRUE(IsSubscriberSlotFree(index)) << "slot " << index;
  EXPECT_EQ(slot->State, kSlotSweptByServer) << "slot " << index;
  KrelSubscriberStruct expected{};
  expected.State = kSlotSweptByServer;
  EXPECT_EQ(std::memcmp(slot, &expected, sizeof expected), 0) << "slot " << index << " not zeroed";
}

void ExpectRegionSound() {
  RegionLock lock;
  ASSERT_TRUE(lock.held()) << lock.result();
  const RegionCheckReport report = CheckRegion(TheRegion());
  EXPECT_TRUE(report.ok) << report.problem;
}

// The field slots subscriber slot `index` holds, by index.
std::vector<int32_t> FieldSlotsOf(int32_t index) {
  std::vector<int32_t> slots;
  const RegionView region = TheRegion();
  VisitSubscriberChain(region, region.SubscriberSlot(index)->FirstFieldEntry,
                       [&](KrelFieldStruct* slot) {
                         slots.push_back(region.FieldIndexOf(OffsetOfSlot(region, slot)));
                         return true;
                       });
  return slots;
}

// The queue files of subscription `name` that exist in `folder`.
std::vector<std::string> QueueFilesOf(const std::string& folder, const char* name) {
  platform::QueueFilePaths paths;
  EXPECT_EQ(platform::MakeQueueFilePaths(folder, name, &paths), 0);
  std::vector<std::string> found;
  for (const std::string* path : {&paths.primary, &paths.overflow, &paths.control}) {
    if (std::filesystem::exists(*path)) found.push_back(*path);
  }
  return found;
}

// Every file in `folder`.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    found.push_back(entry.path().filename().string());
  }
  return found;
}

// The files in `folder` (removed ones included) that this process holds
// open.
std::vector<std::string> OpenFilesIn(const std::string& folder) {
  std::vector<std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind(folder + "/", 0) == 0) open.push_back(target);
  }
  return open;
}

// Reports a change of a 32-bit integer value, which caching subscribers
// queue.
void ReportValue(int32_t record, int32_t field, int32_t value) {
  struct {
    int32_t value;
    int16_t aux_word;
    int16_t quality;
    _XUSTS aux_stamp;
  } block{value, 0, 0, _XUSTS{0, 0}};
  ASSERT_EQ(X_ProcessSubscriptionData(_IDANDFT{record, field}, -19, &block, _XUSTS{1700000000, 0}),
            0);
}

// One cached read: its result and, when it gave a value, the value's pair
// and 32-bit content.
struct CachedRead {
  int32_t result = 0;
  int32_t record = 0, field = 0, value = 0;
};

CachedRead ReadCached(int32_t handle) {
  CachedRead read;
  _XUSTS stamp{}, aux_stamp{};
  int16_t type = 0, size = 0, aux_word = 0, quality = 0;
  void* value = nullptr;
  read.result = X_GetCachedValue(handle, &read.record, &read.field, &stamp, &type, &value, &size,
                                 nullptr, &aux_word, &quality, &aux_stamp);
  if (read.result == 0 && value != nullptr) {
    std::memcpy(&read.value, value, sizeof read.value);
    // A sweep since the read makes this call the one that learns of it.
    read.result = X_FreeDataBuffer(handle, value);
  }
  return read;
}

// The codes that tell a subscriber its slot is no longer its own.
bool IsSlotLost(int32_t code) {
  return code == kTerminatedByTimeout || code == kSubscriptionInvalidated ||
         code == kInvalidProcessId || code == kInvalidWakeUpEventHandle;
}

// Reads "handle N" from a child; -1 when it says anything else.
int32_t HandleOf(ChildProcess& child) {
  const std::string line = child.ReadLine();
  if (line.rfind("handle ", 0) != 0) return -1;
  return std::stoi(line.substr(7));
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

// ---- subscriber processes and the sweep ----------------------------------

volatile sig_atomic_t g_stop = 0;

// Blocks `signals` in the calling thread, for sigwait.
void BlockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void AwaitSignal(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  int got = 0;
  sigwait(&set, &got);
}

// args: name, mode. Subscribes to 5:5 with a time-out of one minute, says
// "handle N", and keeps calling until SIGUSR1, a millisecond apart:
//   collect      X_GetChangedFields
//   cached       X_GetCachedValue (a caching subscription)
//   wait         X_WaitForUpdate
//   cached-idle  X_GetCachedValue until one value came ("read V"), then
//                X_WaitForUpdate
// A call that finds the slot lost: "lost C then D", D being the result of
// the call after it, and the end without unsubscribing. Stopped: "kept",
// and X_Unsubscribe. Any other result a call should not give: "unexpected
// C" and exit status 2.
KREL_CHILD_MAIN(KeepCalling) {
  struct sigaction stop {};
  stop.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGUSR1, &stop, nullptr);
  const std::string& mode = args.at(1);
  const bool caching = mode == "cached" || mode == "cached-idle";
  const int32_t handle = SubscribeTo(args.at(0).c_str(), {{5, 5}}, {}, 1, caching ? 1 : 0);
  std::printf("handle %d\n", handle);
  std::fflush(stdout);
  if (handle <= 0) return 1;
  bool reading = mode != "wait";
  while (g_stop == 0) {
    int32_t result = 0;
    if (reading && caching) {
      const CachedRead read = ReadCached(handle);
      result = read.result == kNoCachedData ? 0 : read.result;
      if (read.result == 0 && mode == "cached-idle") {
        std::printf("read %d\n", read.value);
        std::fflush(stdout);
        reading = false;
      }
    } else if (reading) {
      _IDANDFT* pairs = nullptr;
      int16_t* codes = nullptr;
      int32_t count = 0;
      result = X_GetChangedFields(handle, &pairs, &count, &codes);
      if (result == 0 && count > 0) {
        X_FreeDataBuffer(handle, pairs);
        X_FreeDataBuffer(handle, codes);
      }
    } else {
      result = X_WaitForUpdate(handle, 1);
      if (result == kNoUpdateWithinTimeout) result = 0;
    }
    if (IsSlotLost(result)) {
      std::printf("lost %d then %d\n", result, X_WaitForUpdate(handle, 0));
      return 0;
    }
    if (result != 0) {
      std::printf("unexpected %d\n", result);
      return 2;
    }
    usleep(1000);
  }
  std::printf("kept\n");
  std::fflush(stdout);
  return X_Unsubscribe(handle) == 0 ? 0 : 3;
}

// Waits, up to two seconds, until `done()`.
template <typename Done>
bool Eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Collecting and reading the cache count as reading; waiting does not.
// All three look a minute past their time-out; the two readers read once
// more, and the sweep that follows takes the one that only waits.
TEST_F(Sweep, SubscribersThatReadAreKeptAndOneThatOnlyWaitsIsRemoved) {
  ChildProcess collector("KeepCalling", {"collector", "collect"});
  ChildProcess cacher("KeepCalling", {"cacher", "cached"});
  ChildProcess waiter("KeepCalling", {"waiter", "wait"});
  const int32_t collecting = HandleOf(collector);
  const int32_t caching = HandleOf(cacher);
  const int32_t waiting = HandleOf(waiter);
  ASSERT_GT(collecting, 0);
  ASSERT_GT(caching, 0);
  ASSERT_GT(waiting, 0);
  const double old = GetCurrentDateTime() - 2 / kMinutesPerDay;
  for (int32_t h : {collecting, caching, waiting}) SetStamp(h - 1, old);
  ASSERT_TRUE(Eventually([&] { return StampOf(collecting - 1) != old && StampOf(caching - 1) != old; }))
      << "the readers did not stamp their reads";
  EXPECT_EQ(StampOf(waiting - 1), old) << "a wait stamped the slot";

  X_CleanupSubscribers();

  ExpectSwept(waiting - 1);
  EXPECT_EQ(waiter.ReadLine(), "lost -2034 then -2022");
  EXPECT_EQ(waiter.Wait(), 0);
  for (ChildProcess* reader : {&collector, &cacher}) {
    const int32_t h = reader == &collector ? collecting : caching;
    EXPECT_EQ(SlotOfHandle(h)->State, kSlotActive);
    EXPECT_EQ(SlotOfHandle(h)->ProcessId, reader->pid());
    reader->Kill(SIGUSR1);
    EXPECT_EQ(reader->ReadLine(), "kept");
    EXPECT_EQ(reader->Wait(), 0);
  }
  EXPECT_EQ(TheManager().Header()->TotalSubscribers, 0);
  ExpectRegionSound();
}

// The sweep judges by time alone: a subscriber whose process ended
// without unsubscribing stays until its time-out has passed, then goes.
TEST_F(Sweep, ASubscriberWhoseProcessEndedStaysUntilItsTimeOutHasPassed) {
  ChildProcess child("KeepCalling", {"ended", "wait"});
  const int32_t h = HandleOf(child);
  ASSERT_GT(h, 0);
  child.Kill(SIGKILL);
  child.Wait();
  X_CleanupSubscribers();
  EXPECT_EQ(SlotOfHandle(h)->State, kSlotActive);
  EXPECT_EQ(SlotOfHandle(h)->ProcessId, child.pid());
  SetStamp(h - 1, GetCurrentDateTime() - 2 / kMinutesPerDay);
  X_CleanupSubscribers();
  ExpectSwept(h - 1);
  EXPECT_EQ(TheManager().Header()->TotalSubscribers, 0);
  EXPECT_EQ(TheManager().Header()->TotalRecordFieldPairs, 0);
  ExpectRegionSound();
}

// A caching subscription that stopped reading is swept with its queue
// files, though its process still has them open; a new subscription of
// the same name starts with an empty queue and gets its own values.
TEST_F(Sweep, ASweptQueueIsRemovedAndItsNameStartsAfresh) {
  constexpr const char* kName = "swept-cache";
  ChildProcess idler("KeepCalling", {kName, "cached-idle"});
  const int32_t h = HandleOf(idler);
  ASSERT_GT(h, 0);
  for (int32_t value : {1, 2, 3}) ReportValue(5, 5, value);
  EXPECT_EQ(idler.ReadLine(), "read 1");
  ASSERT_EQ(QueueFilesOf(cache_dir(), kName).size(), 3u);
  ASSERT_FALSE(OpenFilesIn(cache_dir()).empty()) << "the server's writer has the queue open";
  SetStamp(h - 1, GetCurrentDateTime() - 2 / kMinutesPerDay);

  X_CleanupSubscribers();

  ExpectSwept(h - 1);
  EXPECT_EQ(QueueFilesOf(cache_dir(), kName), std::vector<std::string>{});
  // Nor does the server keep the removed files open (and their space taken).
  EXPECT_EQ(OpenFilesIn(cache_dir()), std::vector<std::string>{});
  EXPECT_EQ(idler.ReadLine(), "lost -2034 then -2022");
  EXPECT_EQ(idler.Wait(), 0);
  const int32_t fresh = SubscribeTo(kName, {{5, 5}}, {}, 0, 1);
  ASSERT_GT(fresh, 0);
  EXPECT_EQ(ReadCached(fresh).result, kNoCachedData) << "a value of the swept subscription";
  ReportValue(5, 5, 4);
  const CachedRead read = ReadCached(fresh);
  EXPECT_EQ(read.result, 0);
  EXPECT_EQ(read.value, 4);
  EXPECT_EQ(ReadCached(fresh).result, kNoCachedData);
  EXPECT_EQ(X_Unsubscribe(fresh), 0);
  EXPECT_EQ(FilesIn(cache_dir()), std::vector<std::string>{});
}

// Subscribes "guarded" to 1:1..1:4, raises its collect guard as a collect
// in progress does, says "handle N"; lowers it at SIGTERM and says
// "lowered"; at SIGUSR1 collects and says "collect C count N", then
// "then D" for the call after it.
KREL_CHILD_MAIN(GuardedCollector) {
  (void)args;
  BlockSignals({SIGTERM, SIGUSR1});
  const int32_t handle = SubscribeTo("guarded", {{1, 1}, {1, 2}, {1, 3}, {1, 4}}, {}, 1, 0);
  test::CollectGuard guard;
  if (handle <= 0 || !guard.Raise(handle)) return 1;
  std::printf("handle %d\n", handle);
  std::fflush(stdout);
  AwaitSignal(SIGTERM);
  guard.Lower();
  std::printf("lowered\n");
  std::fflush(stdout);
  AwaitSignal(SIGUSR1);
  _IDANDFT* pairs = nullptr;
  int16_t* codes = nullptr;
  int32_t count = 0;
  const int32_t result = X_GetChangedFields(handle, &pairs, &count, &codes);
  std::printf("collect %d count %d\n", result, count);
  std::printf("then %d\n", X_WaitForUpdate(handle, 0));
  std::fflush(stdout);
  return 0;
}

// The sweep meets a subscriber in the middle of a collect: the slot stops
// being the subscriber's at once, its field slots are freed only once the
// collect is over, and the collect that follows takes nothing of the
// subscriptions that hold those pairs (and slots) by then.
TEST_F(SweepRegion, ASubscriberSweptInTheMiddleOfACollectGetsNothingOfAnother) {
  const std::vector<Pair> pairs = {{1, 1}, {1, 2}, {1, 3}, {1, 4}};
  ChildProcess child("GuardedCollector");
  const int32_t h = HandleOf(child);
  ASSERT_GT(h, 0);
  const std::vector<int32_t> slots = FieldSlotsOf(h - 1);
  SetStamp(h - 1, GetCurrentDateTime() - 2 / kMinutesPerDay);
  auto sweep = std::async(std::launch::async, [] { X_CleanupSubscribers(); });
  EXPECT_EQ(sweep.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout)
      << "the sweep did not wait for the collect";
  EXPECT_EQ(SlotOfHandle(h)->State, kSlotSweptByServer);
  for (int32_t slot : slots) EXPECT_FALSE(IsFieldSlotFree(slot)) << "freed under a collect";
  // Meanwhile a subscription on the same pairs, in slots of its own.
  const int32_t early = SubscribeTo("early", pairs, {}, 0, 0);
  ASSERT_GT(early, 0);
  child.Kill(SIGTERM);
  EXPECT_EQ(child.ReadLine(), "lowered");
  ASSERT_EQ(sweep.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  ExpectSwept(h - 1);
  for (int32_t slot : slots) EXPECT_TRUE(IsFieldSlotFree(slot));
  // And one after, in the slots the sweep freed.
  const int32_t late = SubscribeTo("late", pairs, {}, 0, 0);
  ASSERT_GT(late, 0);
  const std::vector<int32_t> reused = FieldSlotsOf(late - 1);
  ASSERT_TRUE(std::any_of(reused.begin(), reused.end(), [&](int32_t s) {
    return std::find(slots.begin(), slots.end(), s) != slots.end();
  })) << "the later subscription took none of the freed slots";
  for (const Pair& p : pairs) test::ReportChange(p.first, p.second);
  child.Kill(SIGUSR1);
  // Told by its slot's state, or, when the later subscription took the
  // slot too, by its owner.
  const int32_t told = late == h ? kInvalidProcessId : kTerminatedByTimeout;
  EXPECT_EQ(child.ReadLine(), "collect " + std::to_string(told) + " count 0");
  EXPECT_EQ(child.ReadLine(), "then -2022");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(test::Changed(early), pairs);
  EXPECT_EQ(test::Changed(late), pairs);
  ExpectRegionSound();
}

// Whether thread `tid` of process `pid` is blocked in a futex wait (the
// region mutex, for a child that does nothing else).
bool IsInFutexWait(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return number == 202;  // futex on x86-64
}

// args: call. Subscribes "late-caller" to 1:1, says "handle N", and at
// SIGUSR1 makes the call: "add" (X_UpdateSubscription adding 2:2),
// "timeout" (X_SetSubscriptionTimeout 99) or "list"
// (X_GetSubscribedRecordAndFields). Says "result R detail D" (the add's
// request result, the list's total), then "next C" for the call after it.
KREL_CHILD_MAIN(CallWhenTold) {
  BlockSignals({SIGUSR1});
  const int32_t handle = SubscribeTo("late-caller", {{1, 1}});
  std::printf("handle %d\n", handle);
  std::fflush(stdout);
  if (handle <= 0) return 1;
  AwaitSignal(SIGUSR1);
  const std::string& call = args.at(0);
  int32_t result = 0, detail = -1;
  if (call == "add") {
    result = X_UpdateSubscription(handle, 2, 2, 1, 0, &detail);
  } else if (call == "timeout") {
    result = X_SetSubscriptionTimeout(handle, 99);
  } else {
    _IDANDFT listed[8];
    int16_t masks[8];
    result = X_GetSubscribedRecordAndFields(handle, listed, masks, 8, &detail);
  }
  std::printf("result %d detail %d\n", result, detail);
  std::printf("next %d\n", X_WaitForUpdate(handle, 0));
  std::fflush(stdout);
  return 0;
}

// A call that has passed its handle check and waits for the region mutex
// while the server sweeps its subscription and another subscription takes
// the slot: once it has the mutex it finds the slot not its own, changes
// and reports nothing of the other's, and says so; the object is dropped
// with that, so the call after it gets -2022.
TEST_F(Sweep, ACallWaitingForTheMutexMeanwhileSweptLeavesTheSlotsNextOwnerAlone) {
  struct Case {
    const char* call;
    const char* said;
  };
  const Case cases[] = {
      {"add", "result 0 detail -2039"},
      {"timeout", "result -2039 detail -1"},
      {"list", "result -2039 detail -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ChildProcess child("CallWhenTold", {c.call});
    const int32_t h = HandleOf(child);
    ASSERT_GT(h, 0);
    SetStamp(h - 1, GetCurrentDateTime() - 1.0);
    int32_t heir = 0;
    {
      RegionLock lock;
      ASSERT_TRUE(lock.held());
      child.Kill(SIGUSR1);
      ASSERT_TRUE(Eventually([&] { return IsInFutexWait(child.pid()); }))
          << "the child's call did not wait for the mutex";
      // The mutex is recursive: the sweep and the claim run inside this hold.
      X_CleanupSubscribers();
      ExpectSwept(h - 1);
      heir = SubscribeTo("heir", {{7, 7}, {7, 8}});
      ASSERT_EQ(heir, h) << "the heir did not take the swept slot";
    }
    EXPECT_EQ(child.ReadLine(), c.said);
    EXPECT_EQ(child.ReadLine(), "next -2022");
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(SlotOfHandle(heir)->Timeout, 30) << "the heir's time-out was changed";
    EXPECT_EQ(SlotOfHandle(heir)->TotalRecordField, 2);
    EXPECT_EQ(X_IsSubscribed(2, 2, 0), 0);
    ExpectRegionSound();
    EXPECT_EQ(X_Unsubscribe(heir), 0);
  }
}

// Reports whether this fresh process is attached after X_CleanupSubscribers.
KREL_CHILD_MAIN(SweepWithoutAttaching) {
  (void)args;
  X_CleanupSubscribers();
  std::printf("attached %d mapped %d\n", TheManager().IsAttached() ? 1 : 0,
              g_BaseAddress != nullptr ? 1 : 0);
  return 0;
}

// The texts of a log's lines, without user, thread and time.
std::vector<std::string> LogTexts(const std::string& log) {
  std::vector<std::string> texts;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // user (tid) date time text
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    texts.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return texts;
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
  EXPECT_EQ(LogTexts(trace.LogOf(child.pid())),
            (std::vector<std::string>{"Entering X_CleanupSubscribers: S_OK",
                                      "X_CleanupSubscribers : subscription is not enabled.: S_OK",
                                      "Leaving X_CleanupSubscribers: S_OK"}));
  EXPECT_EQ(SlotOfHandle(due)->State, kSlotActive);
  EXPECT_EQ(X_Unsubscribe(due), 0);
}

// Room for a subscription whose own release takes many slices.
class BigSweepRegion : public test::ServerFixture {
 protected:
  // Sixty-three slices of its own release.
  static constexpr int32_t kEnderPairs = 16000;
  BigSweepRegion() : ServerFixture(4, kEnderPairs + 8) {}
};

// Subscribes "ender" to 16,000 pairs (four fields of each of the records
// 100 to 4,099) with a cache, says "handle N", reads
// one value ("read V"), and at SIGUSR1 unsubscribes ("unsubscribed R").
KREL_CHILD_MAIN(UnsubscribeWhenToldWithCache) {
  BlockSignals({SIGUSR1});
  std::vector<Pair> pairs;
  for (int32_t i = 0; i < 16000; ++i) pairs.emplace_back(100 + i / 4, i % 4);
  const int32_t handle = SubscribeTo("ender", pairs, {}, 1, 1);
  std::printf("handle %d\n", handle);
  std::fflush(stdout);
  if (handle <= 0) return 1;
  CachedRead read;
  for (int tries = 0; (read = ReadCached(handle)).result == kNoCachedData && tries < 5000; ++tries) {
    usleep(1000);
  }
  std::printf("read %d\n", read.value);
  std::fflush(stdout);
  AwaitSignal(SIGUSR1);
  // On the test's CPU, below it, for the unsubscribe alone (a few
  // milliseconds of work): each unlock between two slices lets the test's
  // waiting thread run at once (see the test).
  cpu_set_t cpu;
  CPU_ZERO(&cpu);
  CPU_SET(std::stoi(args.at(0)), &cpu);
  const sched_param idle{};
  if (sched_setaffinity(0, sizeof cpu, &cpu) != 0 || sched_setscheduler(0, SCHED_IDLE, &idle) != 0) {
    return 9;
  }
  std::printf("unsubscribed %d\n", X_Unsubscribe(handle));
  std::fflush(stdout);
  return 0;
}

// The sweep meets a caching subscription in the middle of its own
// unsubscribe (its pairs going a slice at a time): whichever of the two
// finishes the removal, the subscription's queue files go with it.
TEST_F(BigSweepRegion, ASubscriptionSweptWhileItUnsubscribesLeavesNoQueueFiles) {
  // The child's unsubscribe takes the mutex again right after each slice,
  // before a waiter elsewhere is scheduled; on this thread's CPU with the
  // child in the idle class below it, the waiter runs at the unlock and
  // gets the mutex between two slices. A round in which the whole
  // unsubscribe slips through all the same shows nothing and is tried
  // again.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  const int cpu = sched_getcpu();
  ASSERT_TRUE(cpu >= 0 && CPU_ISSET(cpu, &before));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  struct RestoreAffinity {
    cpu_set_t mask;
    ~RestoreAffinity() { sched_setaffinity(0, sizeof mask, &mask); }
  } restore{before};
  bool swept = false;
  for (int round = 0; round < 8 && !swept; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ChildProcess child("UnsubscribeWhenToldWithCache", {std::to_string(cpu)});
    const int32_t h = HandleOf(child);
    ASSERT_GT(h, 0);
    ReportValue(100, 1, 42);
    EXPECT_EQ(child.ReadLine(), "read 42");
    ASSERT_EQ(QueueFilesOf(cache_dir(), "ender").size(), 3u);
    SetStamp(h - 1, GetCurrentDateTime() - 2 / kMinutesPerDay);
    const KrelSubscriberStruct* slot = SlotOfHandle(h);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    child.Kill(SIGUSR1);
    // Once the unsubscribe has begun (its first pairs are gone) and before
    // its pairs are all gone, the mutex is held between two of its slices,
    // and the sweep runs inside that hold (the mutex is recursive).
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!swept && !ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      RegionLock lock;
      ASSERT_TRUE(lock.held());
      const int32_t pairs = TheManager().Header()->TotalRecordFieldPairs;
      ended = pairs == 0;
      if (pairs == kEnderPairs || ended) continue;
      ASSERT_EQ(LoadSlotState(slot), kSlotActive);
      X_CleanupSubscribers();
      ExpectSwept(h - 1);
      swept = true;
    }
    ASSERT_TRUE(swept || ended) << "the unsubscribe did not begin";
    sched_setaffinity(0, sizeof before, &before);
    EXPECT_EQ(child.ReadLine(), "unsubscribed 0");
    EXPECT_EQ(child.Wait(), 0);
    // Whoever ended the subscription, its files are gone.
    EXPECT_EQ(QueueFilesOf(cache_dir(), "ender"), std::vector<std::string>{});
    EXPECT_TRUE(IsSubscriberSlotFree(h - 1));
    EXPECT_EQ(TheManager().Header()->TotalRecordFieldPairs, 0);
    ExpectRegionSound();
  }
  EXPECT_TRUE(swept) << "no sweep landed inside an unsubscribe";
}

// ---- the sweep racing busy subscribers ------------------------------------

// args: name, milliseconds, seed, cache (0 or 1). For that long, at random:
// subscribes under the name when it has no subscription (the name is free
// again once the server's removal of the last one is over), adds and
// removes pairs of records 0..9 and fields 0..3, collects, reads its cache,
// waits briefly, unsubscribes. Every collected pair must be one it holds,
// every cached value one of those records and fields. A call that finds
// the slot lost must be followed by -2022. Says "error ..." and exits 2 at
// the first thing wrong; else "lost L", the subscriptions it lost.
KREL_CHILD_MAIN(ChurnWhileSwept) {
  const char* name = args.at(0).c_str();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(args.at(1)));
  std::mt19937 random(static_cast<unsigned>(std::stoul(args.at(2))));
  const bool caching = args.at(3) == "1";
  int32_t handle = 0;
  std::set<Pair> held;
  long lost = 0;
  auto error = [](const std::string& what) {
    std::printf("error %s\n", what.c_str());
    std::fflush(stdout);
    return 2;
  };
  while (std::chrono::steady_clock::now() < end) {
    if (handle <= 0) {
      const int32_t h = SubscribeTo(name, {}, {}, 0, caching ? 1 : 0);
      if (h == kSubscriptionNameExists) continue;
      if (h <= 0) return error("subscribe " + std::to_string(h));
      handle = h;
      held.clear();
      continue;
    }
    const Pair pair{static_cast<int32_t>(random() % 10), static_cast<int32_t>(random() % 4)};
    const unsigned action = random() % 20;
    int32_t result = 0, told = 0;
    if (action < 8) {
      const bool add = action < 5;
      result = X_UpdateSubscription(handle, pair.first, pair.second, add ? 1 : 2, 0, &told);
      if (result == 0 && !IsSlotLost(told)) {
        if (told == 0 && add) held.insert(pair);
        if (told == 0 && !add) held.erase(pair);
        if (told != 0 && told != kPairAlreadySubscribed && told != kRecordNotSubscribed &&
            told != kFieldNotSubscribed) {
          return error("update " + std::to_string(told));
        }
        told = 0;
      }
    } else if (action < 15) {
      _IDANDFT* pairs = nullptr;
      int16_t* codes = nullptr;
      int32_t count = 0;
      result = X_GetChangedFields(handle, &pairs, &count, &codes);
      for (int32_t i = 0; result == 0 && i < count; ++i) {
        if (held.count({pairs[i].RecordId, pairs[i].FieldTag}) == 0) {
          return error("collected " + std::to_string(pairs[i].RecordId) + ":" +
                       std::to_string(pairs[i].FieldTag) + ", not held");
        }
      }
      // A sweep since the collect makes the first give-back the call that
      // learns of it, and the buffers went with the object.
      if (result == 0 && count > 0) result = X_FreeDataBuffer(handle, pairs);
      if (result == 0 && count > 0) result = X_FreeDataBuffer(handle, codes);
    } else if (action < 18) {
      const CachedRead read = ReadCached(handle);
      result = read.result;
      if (result == kNoCachedData || (!caching && result == kCacheNotEnabled)) result = 0;
      if (result == 0 && (read.record < 0 || read.record > 9 || read.field < 0 || read.field > 3)) {
        return error("cached value of " + std::to_string(read.record));
      }
    } else if (action == 18) {
      // The slot may be swept meanwhile: the unsubscribe ends the rest.
      if (X_Unsubscribe(handle) != 0) return error("unsubscribe");
      handle = 0;
      continue;
    } else {
      result = X_WaitForUpdate(handle, 1);
      if (result == kNoUpdateWithinTimeout) result = 0;
    }
    if (told != 0) result = told;
    if (IsSlotLost(result)) {
      ++lost;
      const int32_t next = X_WaitForUpdate(handle, 0);
      if (next != kInvalidHandle) {
        return error("after " + std::to_string(result) + " came " + std::to_string(next));
      }
      handle = 0;
    } else if (result != 0) {
      return error("call " + std::to_string(result) + " action " + std::to_string(action));
    }
  }
  if (handle > 0 && X_Unsubscribe(handle) != 0) return error("last unsubscribe");
  std::printf("lost %ld\n", lost);
  std::fflush(stdout);
  return 0;
}

// Makes about half of the subscriptions look a day past their last read.
void AgeSomeStamps(std::mt19937& random) {
  RegionLock lock;
  ASSERT_TRUE(lock.held()) << lock.result();
  const RegionView region = TheRegion();
  const double old = GetCurrentDateTime() - 1.0;
  for (uint32_t i = 0; i < region.SubscriberSlotCount(); ++i) {
    KrelSubscriberStruct* slot = region.SubscriberSlot(static_cast<int32_t>(i));
    if (LoadSlotProcessId(slot) != 0 && random() % 2 == 0) StoreLastReadTime(slot, old);
  }
}

class SweepRace : public test::ServerFixture {
 protected:
  SweepRace() : ServerFixture(8, 256) {}
};

// Subscriber processes subscribe, change their pairs, collect, read their
// caches and unsubscribe while the server reports, wakes and sweeps again
// and again: no subscriber sees a pair it does not hold or fails to learn
// of its removal, the region stays sound throughout, and at the end
// nothing is left of any subscription, its queue files included.
TEST_F(SweepRace, SweepsRacingBusySubscribersLeaveNothingBehind) {
  constexpr int kChurnMs = 1500;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(std::make_unique<ChildProcess>(
        "ChurnWhileSwept", std::vector<std::string>{"churner" + std::to_string(i),
                                                    std::to_string(kChurnMs), std::to_string(i + 1),
                                                    i % 2 == 0 ? "1" : "0"}));
  }
  std::mt19937 random(5);
  int32_t value = 0;
  int sweeps = 0, checks = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChurnMs);
  auto next_sweep = std::chrono::steady_clock::now();
  auto next_check = next_sweep;
  while (std::chrono::steady_clock::now() < end) {
    for (int32_t record = 0; record < 10; ++record) {
      for (int32_t field = 0; field < 4; ++field) ReportValue(record, field, ++value);
    }
    X_WakeUpSubscribers();
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_sweep) {
      AgeSomeStamps(random);
      X_CleanupSubscribers();
      ++sweeps;
      next_sweep = now + std::chrono::milliseconds(3);
    }
    if (now >= next_check) {
      RegionLock lock;
      ASSERT_TRUE(lock.held());
      const RegionCheckReport report = CheckRegion(TheRegion());
      ASSERT_TRUE(report.ok) << report.problem;
      ++checks;
      next_check = now + std::chrono::milliseconds(50);
    }
  }
  long lost = 0;
  for (auto& child : children) {
    const std::string said = child->ReadLine(5000);
    EXPECT_EQ(child->Wait(5000), 0) << said;
    if (said.rfind("lost ", 0) == 0) lost += std::stol(said.substr(5));
  }
  EXPECT_GT(lost, 0) << "no sweep met a subscriber";
  EXPECT_GT(sweeps, 20);
  EXPECT_GT(checks, 5);
  ExpectRegionSound();
  EXPECT_EQ(TheManager().Header()->TotalSubscribers, 0);
  EXPECT_EQ(TheManager().Header()->TotalRecordFieldPairs, 0);
  EXPECT_EQ(FilesIn(cache_dir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace krel
