// A server killed while it takes a subscriber away, between the holds of
// the mutex its removal goes in: the next server carries the region on and
// finishes that removal, so the slot is free (State 2) and every other
// subscription keeps its pairs. A region the dead server left that way
// holds a slot in use that no process will ever free otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "region/pair_transactions.h"
#include "region/subscriber_slot.h"
#include "support/child_process.h"
#include "support/subscription_fixture.h"
#include "support/sweep_support.h"
#include "support/test_env.h"

namespace krel {
namespace {

using test::ChildProcess;

constexpr uint32_t kSubscribers = 4;
constexpr uint32_t kPairs = 8;

// The slot of the active subscription `name`, or -1.
int32_t SlotNamed(const char* name) {
  const RegionView region = TheManager().Region();
  for (uint32_t i = 0; i < kSubscribers; ++i) {
    const KrelSubscriberStruct* slot = region.SubscriberSlot(static_cast<int32_t>(i));
    if (LoadSlotProcessId(slot) != 0 && std::strcmp(slot->SubscriberName, name) == 0) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

// args: cache folder, cut, death. Sets up, prints the result, waits for
// the subscription "doomed" and one more, then takes "doomed" away as the
// sweep does and is killed where `cut` says:
//   taken        slot taken, no pair touched yet
//   record-slice after one slice of the record-side unlinks
//   record-side  every pair off its record's chains, none released
//   chain-slice  and then one pair released from the slot's own chain
// With death "between" it dies between two holds of the mutex, with
// "holding" in the hold of its last step.
KREL_CHILD_MAIN(ServerKilledMidRemoval) {
  const std::string& cut = args.at(1);
  const bool holding = args.at(2) == "holding";
  const int32_t result = X_SetupSubscriptionAPI(kSubscribers, kPairs, 30, 1024, args.at(0).c_str());
  test::Say(std::to_string(result));
  if (result != 0) return 1;
  const RegionView region = TheManager().Region();
  while (region.header()->TotalSubscribers < 2) usleep(1000);
  const int32_t index = SlotNamed("doomed");
  if (index < 0) return 2;
  {
    RegionLock lock;
    if (!lock.held()) return 3;
    KrelSubscriberStruct* slot = region.SubscriberSlot(index);
    if (slot == nullptr) return 3;
    StoreSlotOwner(slot, LoadSlotProcessId(slot), LoadSlotEventHandle(slot), kSlotSweptByServer);
    slot->IsCacheOn = 0;
    if (cut == "taken" && holding) {
      test::Say("cut");
      ::raise(SIGKILL);
    }
  }
  if (cut != "taken") {
    SweptRecordSide record_side(region, {index});
    RegionLock lock;
    if (record_side.Continue(region, cut == "record-slice" ? 1 : 1000) != kOk) return 4;
    if (cut == "chain-slice") {
      SubscriberPairRelease release;
      if (release.Begin(region, index, /*record_side_done=*/true) != kOk) return 5;
      if (release.Continue(region, 1) != kOk) return 6;
    }
    if (holding) {
      test::Say("cut");
      ::raise(SIGKILL);
    }
  }
  test::Say("cut");
  ::raise(SIGKILL);
  return 7;
}

// args: name, pairs as R:F. Subscribes, prints the handle, and on SIGTERM
// prints what its next call gives and ends without unsubscribing.
KREL_CHILD_MAIN(HoldsPairsUntilTold) {
  const sigset_t term = test::BlockTerm();
  const int32_t handle = test::SubscribeTo(args.at(0).c_str(), test::ParsePairs(args, 1), {}, 30, 0);
  test::Say("handle " + std::to_string(handle));
  test::AwaitTerm(term);
  test::Say(std::to_string(X_WaitForUpdate(handle, 0)));
  return 0;
}

// What a finished removal leaves: "doomed" gone as the sweep ends a
// subscription (its slot free, State 2), "stays" with both its pairs.
void ExpectRemovalFinished() {
  const RegionView region = TheManager().Region();
  test::ExpectRegionSound();
  EXPECT_EQ(region.header()->TotalSubscribers, 1);
  EXPECT_EQ(region.header()->TotalRecordFieldPairs, 2);
  const int32_t kept = SlotNamed("stays");
  ASSERT_GE(kept, 0);
  EXPECT_EQ(region.SubscriberSlot(kept)->TotalRecordField, 2);
  EXPECT_EQ(region.Record(10)->SubscriberCounter, 1);
  EXPECT_EQ(region.Record(12)->FirstFieldEntry, 0u);
  EXPECT_EQ(region.Record(12)->SubscriberCounter, 0);
  int swept = 0;
  for (uint32_t i = 0; i < kSubscribers; ++i) {
    const KrelSubscriberStruct* slot = region.SubscriberSlot(static_cast<int32_t>(i));
    if (slot->State != kSlotSweptByServer) continue;
    ++swept;
    test::ExpectSwept(static_cast<int32_t>(i));
  }
  EXPECT_EQ(swept, 1);
}

// Ends both subscribers: the doomed one learns it was taken away.
void EndSubscribers(ChildProcess& doomed, ChildProcess& stays) {
  doomed.Kill(SIGTERM);
  EXPECT_EQ(doomed.ReadLine(), std::to_string(kTerminatedByTimeout));
  EXPECT_EQ(doomed.Wait(), 0);
  stays.Kill(SIGTERM);
  EXPECT_EQ(stays.ReadLine(), std::to_string(kNoUpdateWithinTimeout));
  EXPECT_EQ(stays.Wait(), 0);
}

TEST(ServerRemovalRestart, TheNextServerFinishesARemovalItsPredecessorDiedIn) {
  // The subscribers end holding their subscriptions, whose objects stay to
  // the end on purpose: no leak checker in the children.
  test::ScopedEnv no_leak_check("LSAN_OPTIONS", "detect_leaks=0");
  for (const char* cut : {"taken", "record-slice", "record-side", "chain-slice"}) {
    for (const char* death : {"between", "holding"}) {
      SCOPED_TRACE(std::string(cut) + ", " + death);
      test::ScopedIpcPrefix prefix;
      test::ScopedTempDir cache;
      ChildProcess server("ServerKilledMidRemoval", {cache.path(), cut, death});
      ASSERT_EQ(server.ReadLine(), "0");
      // Record 10 field 5 is held by both; the doomed one heads its chain.
      ChildProcess doomed("HoldsPairsUntilTold", {"doomed", "10:5", "10:1", "12:0", "13:3"});
      ASSERT_EQ(doomed.ReadLine().rfind("handle ", 0), 0u);
      ChildProcess stays("HoldsPairsUntilTold", {"stays", "10:5", "11:2"});
      ASSERT_EQ(stays.ReadLine().rfind("handle ", 0), 0u);
      ASSERT_EQ(server.ReadLine(), "cut");
      EXPECT_EQ(server.Wait(), 128 + SIGKILL);
      ASSERT_EQ(X_SetupSubscriptionAPI(kSubscribers, kPairs, 30, 1024, cache.path().c_str()), 0);
      ExpectRemovalFinished();
      EndSubscribers(doomed, stays);
      X_EndSubscriptionAPI();
    }
  }
}

// No server comes back: the first process to take the mutex over from the
// dead server, a subscriber, finishes the removal, since no server is at
// work on it.
TEST(ServerRemovalRestart, ASubscriberTakingOverFromADeadServerFinishesItsRemoval) {
  test::ScopedEnv no_leak_check("LSAN_OPTIONS", "detect_leaks=0");
  test::ScopedIpcPrefix prefix;
  test::ScopedTempDir cache;
  ChildProcess server("ServerKilledMidRemoval", {cache.path(), "record-slice", "holding"});
  ASSERT_EQ(server.ReadLine(), "0");
  ChildProcess doomed("HoldsPairsUntilTold", {"doomed", "10:5", "10:1", "12:0", "13:3"});
  ASSERT_EQ(doomed.ReadLine().rfind("handle ", 0), 0u);
  ChildProcess stays("HoldsPairsUntilTold", {"stays", "10:5", "11:2"});
  ASSERT_EQ(stays.ReadLine().rfind("handle ", 0), 0u);
  ASSERT_EQ(server.ReadLine(), "cut");
  EXPECT_EQ(server.Wait(), 128 + SIGKILL);
  // Its first hold of the mutex is the take-over.
  ASSERT_EQ(TheManager().Attach(), 0u);
  ExpectRemovalFinished();
  EndSubscribers(doomed, stays);
  X_EndSubscriptionAPI();
}

}  // namespace
}  // namespace krel
