// The server's sweep racing its subscribers: a collect in progress, a call
// waiting for the region mutex, an unsubscribe in the middle of its
// release, and subscriber processes busy with everything at once while the
// server reports and sweeps again and again.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "region/region_check.h"
#include "region/subscriber_slot.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/collect_guard.h"
#include "support/subscription_fixture.h"
#include "support/sweep_support.h"

namespace krel {
namespace {

using test::AwaitSignal;
using test::BlockSignals;
using test::CachedRead;
using test::ChildProcess;
using test::Eventually;
using test::ExpectRegionSound;
using test::ExpectSwept;
using test::FieldSlotsOf;
using test::FolderEntries;
using test::HandleOf;
using test::IsFieldSlotFree;
using test::IsSlotLost;
using test::IsSubscriberSlotFree;
using test::Pair;
using test::QueueFilesOf;
using test::ReadCached;
using test::SendLong;
using test::SetStamp;
using test::SlotOfHandle;
using test::SubscribeTo;
using test::TheRegion;
using test::kMinutesPerDay;

class Sweep : public test::ServerFixture {};

// Room for three subscriptions on the same pairs.
class SweepRegion : public test::ServerFixture {
 protected:
  SweepRegion() : ServerFixture(4, 64) {}
};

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
    SendLong(100, 1, 42);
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
      for (int32_t field = 0; field < 4; ++field) SendLong(record, field, ++value);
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
  EXPECT_EQ(FolderEntries(cache_dir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace krel
