// Subscriptions across real processes: the server reports and wakes in this
// process, subscribers run as children.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "diag/QvDebugLogger.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/event/wakeup_event.h"
#include "platform/win_errors.h"
#include "region/region_check.h"
#include "region/field_chains.h"
#include "region/region_geometry.h"
#include "region/region_repair.h"
#include "region/slot_allocator.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/subscription_fixture.h"

namespace krel {
namespace {

using test::ChildProcess;
using test::FormatPairs;
using test::Pair;
using test::ParsePairs;

// args: name, mask, collects, pairs...  Subscribes, says "handle N", then
// for each collect waits for a wake-up and prints what changed.
KREL_CHILD_MAIN(Subscriber) {
  const std::string& name = args.at(0);
  const auto mask = static_cast<int16_t>(std::stoi(args.at(1)));
  const int collects = std::stoi(args.at(2));
  const std::vector<Pair> pairs = ParsePairs(args, 3);
  const int32_t handle =
      test::SubscribeTo(name.c_str(), pairs, std::vector<int16_t>(pairs.size(), mask), 0, 0);
  std::printf("handle %d\n", handle);
  std::fflush(stdout);
  if (handle <= 0) return 1;
  for (int i = 0; i < collects; ++i) {
    const int32_t woken = X_WaitForUpdate(handle, 10000);
    if (woken != 0) {
      std::printf("wait %d\n", woken);
      return 1;
    }
    std::printf("%s\n", FormatPairs(test::Changed(handle)).c_str());
    std::fflush(stdout);
  }
  return X_Unsubscribe(handle) == 0 ? 0 : 1;
}

// As Subscriber with one collect, waiting through epoll on the descriptor.
KREL_CHILD_MAIN(DescriptorSubscriber) {
  const std::vector<Pair> pairs = ParsePairs(args, 1);
  const int32_t handle =
      test::SubscribeTo(args.at(0).c_str(), pairs, std::vector<int16_t>(pairs.size(), 0), 0, 0);
  int fd = -1;
  if (handle <= 0 || X_GetWakeupDescriptor(handle, &fd) != 0 || fd < 0) return 1;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  std::printf("handle %d\n", handle);
  std::fflush(stdout);
  epoll_event got{};
  if (epoll_wait(ep, &got, 1, 10000) != 1) return 2;
  if (X_WaitForUpdate(handle, 0) != 0) return 3;
  std::printf("%s\n", FormatPairs(test::Changed(handle)).c_str());
  // The wait drained the descriptor: nothing is pending any more.
  std::printf("pending %d\n", epoll_wait(ep, &got, 1, 0));
  std::fflush(stdout);
  close(ep);
  return X_Unsubscribe(handle) == 0 ? 0 : 4;
}

// args: name, rounds, pair. Subscribes in descriptor mode and says
// "handle N"; then each round says "ready I" and takes one wake-up: even
// rounds block in X_WaitForUpdate, odd rounds first wait for the descriptor
// to turn readable and then take the signal with a zero time-out. After
// each consumed wake-up the descriptor must be quiet again. Ends with
// "stray S early E unreadable U": rounds whose descriptor stayed readable
// after the wake-up was consumed, rounds whose descriptor was readable with
// no signal to take, and rounds whose signal never made it readable.
KREL_CHILD_MAIN(DescriptorRounds) {
  const int rounds = std::stoi(args.at(1));
  const int32_t handle =
      test::SubscribeTo(args.at(0).c_str(), ParsePairs(args, 2), {0}, 0, 0);
  int fd = -1;
  if (handle <= 0 || X_GetWakeupDescriptor(handle, &fd) != 0 || fd < 0) return 1;
  std::printf("handle %d\n", handle);
  std::fflush(stdout);
  auto readable = [fd](int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  };
  int stray = 0, early = 0, unreadable = 0;
  for (int i = 0; i < rounds; ++i) {
    std::printf("ready %d\n", i);
    std::fflush(stdout);
    int32_t woken = 0;
    if (i % 2 == 0) {
      woken = X_WaitForUpdate(handle, 10000);
    } else {
      if (!readable(10000)) ++unreadable;
      woken = X_WaitForUpdate(handle, 0);
      if (woken == kNoUpdateWithinTimeout) {
        ++early;
        woken = X_WaitForUpdate(handle, 10000);
      }
    }
    if (woken != 0) {
      std::printf("round %d wait %d\n", i, woken);
      return 2;
    }
    if (readable(0)) ++stray;
    test::Changed(handle);
  }
  std::printf("stray %d early %d unreadable %d\n", stray, early, unreadable);
  std::fflush(stdout);
  return X_Unsubscribe(handle) == 0 ? 0 : 3;
}

// Subscribes, takes the region mutex and waits to be killed holding it.
KREL_CHILD_MAIN(DieHoldingTheMutex) {
  const int32_t handle = test::SubscribeTo(args.at(0).c_str(), {{1, 1}}, {}, 0, 0);
  if (handle <= 0 || TheManager().LockRegion() != 0) return 1;
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) pause();
}

// args: name, damage. Subscribes to 1:1, takes the region mutex, leaves the
// region as a change cut short would, or damaged, says so, and waits to be
// killed holding the mutex. Damage:
//   "leftover"    TotalRecordFieldPairs one too many
//   "below-zero"  TotalSubscribers -1
//   "orphan"      a field slot claimed for 2:2 and never linked
//   "unlinked"    the 1:1 slot taken off the record list, not yet freed
//   "owner-gone"  its own subscriber slot released with the 1:1 slot kept
//   "broken"      the 1:1 slot links to an offset inside another slot
KREL_CHILD_MAIN(DieMidChange) {
  const int32_t handle = test::SubscribeTo(args.at(0).c_str(), {{1, 1}}, {}, 0, 0);
  if (handle <= 0 || TheManager().LockRegion() != 0) return 1;
  const RegionView region = TheManager().Region();
  const std::string& damage = args.at(1);
  const int32_t own_slot = region.FieldIndexOf(region.Record(1)->FirstFieldEntry);
  if (damage == "leftover") {
    TheManager().Header()->TotalRecordFieldPairs += 1;
  } else if (damage == "below-zero") {
    TheManager().Header()->TotalSubscribers = -1;
  } else if (damage == "orphan") {
    const int32_t index = FindFreeFieldSlot(region);
    FillFieldSlot(region, index, FieldPair{handle - 1, 2, 2, 0});
    MarkFieldSlot(region, index, false);
  } else if (damage == "unlinked") {
    if (UnlinkFromRecordList(region, 1, own_slot) != kOk) return 1;
  } else if (damage == "owner-gone") {
    MarkSubscriberSlot(region, handle - 1, true);
  } else {
    KrelFieldStruct* head = region.FieldAt(region.Record(1)->FirstFieldEntry);
    head->NextPointer = region.FieldOffset(0) + 4;
  }
  std::printf("damaged\n");
  std::fflush(stdout);
  for (;;) pause();
}

// args: name. Opens a subscription without pairs under the name, prints
// X_Subscribe's result and ends the subscription again.
KREL_CHILD_MAIN(TrySubscribe) {
  int32_t handle = 0;
  const int32_t result =
      X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, args.at(0).c_str(), 0, &handle);
  std::printf("%d\n", result);
  std::fflush(stdout);
  if (result == 0 && X_Unsubscribe(handle) != 0) return 1;
  return 0;
}

// args: name, seconds, seed. Adds and removes pairs on records 0..9 at
// random for the given time, then unsubscribes.
KREL_CHILD_MAIN(Churn) {
  const int32_t handle = test::SubscribeTo(args.at(0).c_str(), {}, {}, 0, 0);
  if (handle <= 0) return 1;
  std::mt19937 random(static_cast<unsigned>(std::stoul(args.at(2))));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(args.at(1)));
  long operations = 0;
  while (std::chrono::steady_clock::now() < end) {
    const int32_t record = static_cast<int32_t>(random() % 10);
    const int32_t field = static_cast<int32_t>(random() % 4);
    const int32_t request = 1 + static_cast<int32_t>(random() % 2);
    int32_t outcome = 0;
    if (X_UpdateSubscription(handle, record, field, request, 0, &outcome) != 0) return 2;
    _IDANDFT* pairs = nullptr;
    int16_t* codes = nullptr;
    int32_t count = 0;
    if (X_GetChangedFields(handle, &pairs, &count, &codes) != 0) return 3;
    if (count > 0) {
      X_FreeDataBuffer(handle, pairs);
      X_FreeDataBuffer(handle, codes);
    }
    ++operations;
  }
  std::printf("%ld\n", operations);
  return X_Unsubscribe(handle) == 0 ? 0 : 4;
}

// args: name, start time (CLOCK_REALTIME ns). Waits for the start, tries
// to subscribe under the name, prints the result, and keeps what it got
// for a while.
KREL_CHILD_MAIN(SubscribeAt) {
  test::SpinUntil(std::stoll(args.at(1)));
  int32_t handle = 0;
  const int32_t result =
      X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, args.at(0).c_str(), 0, &handle);
  std::printf("%d\n", result);
  std::fflush(stdout);
  // Keep the name until every contender has tried.
  usleep(1200000);
  if (result == 0) X_Unsubscribe(handle);
  return 0;
}

// A subscriber that ends its connection (X_EndSubscriptionAPI) and keeps
// using its handle. The page where its view was is taken meanwhile, so the
// next attach maps the region elsewhere and only offsets taken from the
// new view work. Exit status: 0, or the step that failed.
KREL_CHILD_MAIN(UseHandleAfterEnd) {
  (void)args;
  const int32_t handle = test::SubscribeTo("after-end", {{5, 1}, {6, 2}}, {}, 0, 0);
  if (handle <= 0) return 10;
  uint8_t* old_view = g_BaseAddress;
  X_EndSubscriptionAPI();
  if (g_BaseAddress != nullptr) return 11;
  void* blocker = ::mmap(old_view, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                         -1, 0);
  if (blocker != old_view) return 12;
  // Any process may report a change; this attaches again, elsewhere.
  test::ReportChange(6, 2);
  if (g_BaseAddress == nullptr || g_BaseAddress == old_view) return 13;
  if (test::Changed(handle) != std::vector<Pair>{{6, 2}}) return 14;
  X_EndSubscriptionAPI();
  // The release attaches again and gives the slot and the name back.
  if (X_Unsubscribe(handle) != 0) return 15;
  const int32_t again = test::SubscribeTo("after-end", {{5, 1}}, {}, 0, 0);
  if (again <= 0) return 16;
  return X_Unsubscribe(again) == 0 ? 0 : 17;
}

// args: cache folder, damage, operation. Sets up a region as the server,
// subscribes "a" to 1:1 and 1:5 and "b" to 1:5, damages one chain, runs one
// walk over it and prints the walk's result. Damage:
//   "record-offset"  record 1's first head links to inside a slot
//   "record-cycle"   record 1's last head links back to its first
//   "same-offset"    the 1:5 same-field chain ends in a link inside a slot
//   "same-cycle"     the 1:5 same-field chain links back to its head
//   "sub-offset"     a's subscriber chain ends in a link inside a slot
//   "sub-cycle"      a's subscriber chain links back to its first slot
// Operation: "update" (of 1:5, or of 1:9 past every head), "subscribed"
// (the same pair), "list" (a's pairs).
KREL_CHILD_MAIN(WalkDamagedChain) {
  if (X_SetupSubscriptionAPI(4, 8, 30, 1024, args.at(0).c_str()) != 0) return 1;
  const int32_t a = test::SubscribeTo("a", {{1, 1}, {1, 5}});
  const int32_t b = test::SubscribeTo("b", {{1, 5}});
  if (a <= 0 || b <= 0) return 1;
  const RegionView region = TheManager().Region();
  KrelFieldStruct* head_1 = region.FieldAt(region.Record(1)->FirstFieldEntry);
  KrelFieldStruct* head_5 = region.FieldAt(head_1->NextPointer);
  KrelFieldStruct* b_5 = region.FieldAt(head_5->SamePointer);
  const BasedOffset inside_a_slot = region.FieldOffset(0) + 4;
  const std::string& damage = args.at(1);
  int32_t field = 5;
  BasedOffset* link = nullptr;
  BasedOffset bad = 0;
  if (damage == "record-offset") {
    link = &head_1->NextPointer;
    bad = inside_a_slot;
  } else if (damage == "record-cycle") {
    link = &head_5->NextPointer;
    bad = region.Record(1)->FirstFieldEntry;
    field = 9;
  } else if (damage == "same-offset") {
    link = &b_5->SamePointer;
    bad = inside_a_slot;
  } else if (damage == "same-cycle") {
    link = &b_5->SamePointer;
    bad = OffsetOfSlot(region, head_5);
  } else if (damage == "sub-offset") {
    link = &head_1->SubNextPointer;  // a's chain: 1:5, then 1:1
    bad = inside_a_slot;
  } else if (damage == "sub-cycle") {
    link = &head_1->SubNextPointer;
    bad = OffsetOfSlot(region, head_5);
  } else {
    return 1;
  }
  const BasedOffset sound = *link;
  *link = bad;
  const std::string& operation = args.at(2);
  int32_t result = -1;
  if (operation == "update") {
    uint8_t value[24] = {};
    result = X_ProcessSubscriptionData(_IDANDFT{1, field}, -19, value, _XUSTS{1, 0});
  } else if (operation == "subscribed") {
    result = X_IsSubscribed(1, field, 0);
  } else if (operation == "list") {
    _IDANDFT pairs[8];
    int16_t masks[8];
    int32_t total = 0;
    result = X_GetSubscribedRecordAndFields(a, pairs, masks, 8, &total);
  }
  std::printf("%d\n", result);
  std::fflush(stdout);
  // Mended again, so that everything is ended as usual and nothing is left.
  *link = sound;
  if (X_Unsubscribe(a) != 0 || X_Unsubscribe(b) != 0) return 1;
  X_EndSubscriptionAPI();
  return 0;
}

class SubscriptionProcesses : public test::ServerFixture {};

TEST_F(SubscriptionProcesses, ChangeInTheServerIsCollectedInTheSubscriber) {
  ChildProcess child("Subscriber", {"watcher", "0", "1", "5:1", "5:2", "6:9"});
  ASSERT_GT(HandleOf(child), 0);
  EXPECT_EQ(X_IsSubscribed(5, 2, 0), 1);
  test::ReportChange(6, 9);
  test::ReportChange(5, 2);
  test::ReportChange(5, 3);
  X_WakeUpSubscribers();
  EXPECT_EQ(child.ReadLine(), "5:2 6:9");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(X_IsSubscribed(5, 0, 1), 0);
  EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
}

TEST_F(SubscriptionProcesses, ThreeSubscribersOnOnePairWithDifferentMasks) {
  // Quality 0 has bit 1; masks 1 and 0 take it, mask 4 does not.
  ChildProcess takes_all("Subscriber", {"all", "0", "1", "9:9"});
  ASSERT_GT(HandleOf(takes_all), 0);
  ChildProcess takes_good("Subscriber", {"good", "1", "1", "9:9", "9:8"});
  ASSERT_GT(HandleOf(takes_good), 0);
  ChildProcess takes_bad("Subscriber", {"bad", "4", "1", "9:9", "9:8"});
  ASSERT_GT(HandleOf(takes_bad), 0);
  test::ReportChange(9, 9);
  X_WakeUpSubscribers();
  EXPECT_EQ(takes_all.ReadLine(), "9:9");
  EXPECT_EQ(takes_good.ReadLine(), "9:9");
  // The third saw nothing: a quality-2 value (bit 4) reaches it alone.
  uint8_t value[24] = {};
  const int16_t quality = 2;
  std::memcpy(value + 6, &quality, sizeof quality);
  ASSERT_EQ(X_ProcessSubscriptionData(_IDANDFT{9, 8}, -19, value, _XUSTS{1, 0}), 0);
  X_WakeUpSubscribers();
  EXPECT_EQ(takes_bad.ReadLine(), "9:8");
  EXPECT_EQ(takes_all.Wait(), 0);
  EXPECT_EQ(takes_good.Wait(), 0);
  EXPECT_EQ(takes_bad.Wait(), 0);
  EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
}

TEST_F(SubscriptionProcesses, SlotClaimedAgainWakesOnlyItsNewOwner) {
  {
    ChildProcess first("Subscriber", {"first", "0", "1", "1:1"});
    ASSERT_EQ(HandleOf(first), 1);
    test::ReportChange(1, 1);
    X_WakeUpSubscribers();  // the server now holds a link to first's event
    EXPECT_EQ(first.ReadLine(), "1:1");
    ASSERT_EQ(first.Wait(), 0);  // unsubscribed and gone
  }
  ChildProcess second("Subscriber", {"second", "0", "1", "2:2"});
  ASSERT_EQ(HandleOf(second), 1);  // the same slot
  test::ReportChange(1, 1);        // nobody holds it any more
  test::ReportChange(2, 2);
  X_WakeUpSubscribers();
  EXPECT_EQ(second.ReadLine(), "2:2");
  EXPECT_EQ(second.Wait(), 0);
}

TEST_F(SubscriptionProcesses, DescriptorModeWakesAnEpollLoop) {
  ChildProcess child("DescriptorSubscriber", {"poller", "3:3"});
  ASSERT_GT(HandleOf(child), 0);
  test::ReportChange(3, 3);
  X_WakeUpSubscribers();
  EXPECT_EQ(child.ReadLine(), "3:3");
  EXPECT_EQ(child.ReadLine(), "pending 0");
  EXPECT_EQ(child.Wait(), 0);
}

// A wake-up that the subscriber consumed leaves its descriptor quiet, and
// one it has not consumed yet makes the descriptor readable; the server
// signals as soon as the subscriber says it is about to wait, so the
// signal meets the wait at every stage of going to sleep.
TEST_F(SubscriptionProcesses, AConsumedWakeUpLeavesTheDescriptorQuiet) {
  constexpr int kRounds = 2000;
  ChildProcess child("DescriptorRounds", {"rounds", std::to_string(kRounds), "4:4"});
  ASSERT_GT(HandleOf(child), 0);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(child.ReadLine(), "ready " + std::to_string(i));
    test::ReportChange(4, 4);
    X_WakeUpSubscribers();
  }
  EXPECT_EQ(child.ReadLine(), "stray 0 early 0 unreadable 0");
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(SubscriptionProcesses, MutexOfAKilledHolderIsTakenOverAndTheRegionStaysUsable) {
  ChildProcess child("DieHoldingTheMutex", {"doomed"});
  ASSERT_EQ(child.ReadLine(), "locked");
  child.Kill(SIGKILL);
  child.Wait();
  // The next caller takes the mutex over, checks the region and goes on.
  test::ReportChange(1, 1);
  const int32_t h = test::SubscribeTo("survivor", {{1, 1}});
  ASSERT_GT(h, 0);
  test::ReportChange(1, 1);
  EXPECT_EQ(test::Changed(h), (std::vector<Pair>{{1, 1}}));
  EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
}

TEST_F(SubscriptionProcesses, HolderKilledMidChangeLeavesAWalkableRegion) {
  ChildProcess child("DieMidChange", {"cut-short", "leftover"});
  ASSERT_EQ(child.ReadLine(), "damaged");
  child.Kill(SIGKILL);
  child.Wait();
  const int32_t h = test::SubscribeTo("after", {{1, 1}});
  ASSERT_GT(h, 0);
  test::ReportChange(1, 1);
  EXPECT_EQ(test::Changed(h), (std::vector<Pair>{{1, 1}}));
}

// The line the take-over writes for one kind of repair.
std::string RepairLine(RegionRepair kind, uint32_t count) {
  return std::string("KrelSubscriberMgr::LockRegion repaired the region (") +
         DescribeRepair(kind) + ": " + std::to_string(count) +
         ") - : " + QvDebugLogger::GetResultText(platform::kErrorFileCorrupt);
}

// What a holder killed mid-change leaves is repaired by the next taker (a
// process of its own here, tracing each kind of repair), and the region is
// whole again for everyone: it passes the strict check and carries on.
TEST_F(SubscriptionProcesses, LeftoversOfAHolderKilledMidChangeAreRepairedByTheNextTaker) {
  using R = RegionRepair;
  struct Case {
    const char* damage;
    std::vector<std::pair<RegionRepair, uint32_t>> repairs;
  };
  const Case cases[] = {
      {"leftover", {{R::kTotalRecordFieldPairs, 1}}},
      {"below-zero", {{R::kTotalSubscribers, 1}}},
      {"orphan", {{R::kOrphanedFieldSlot, 1}}},
      {"unlinked", {{R::kOrphanedFieldSlot, 1}, {R::kSubscriberCounter, 1}}},
      {"owner-gone",
       {{R::kOwnerlessFieldSlot, 1}, {R::kStaleFreeSubscriberSlot, 1}, {R::kSubscriberCounter, 1}}},
  };
  test::ChildTrace trace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    const std::string name = std::string("cut-") + c.damage;
    {
      ChildProcess holder("DieMidChange", {name, c.damage});
      ASSERT_EQ(holder.ReadLine(), "damaged");
      holder.Kill(SIGKILL);
      holder.Wait();
    }
    ChildProcess next("TrySubscribe", {"next"});
    EXPECT_EQ(next.ReadLine(), "0");
    EXPECT_EQ(next.Wait(), 0);
    const std::string log = trace.LogOf(next.pid());
    for (const auto& [kind, count] : c.repairs) {
      EXPECT_NE(log.find(RepairLine(kind, count)), std::string::npos)
          << "missing: " << RepairLine(kind, count) << "\nlog:\n" << log;
    }
    {
      RegionLock lock;
      ASSERT_TRUE(lock.held());
      const RegionCheckReport report = CheckRegion(TheManager().Region());
      EXPECT_TRUE(report.ok) << report.problem;
    }
    const int32_t h = test::SubscribeTo("after", {{1, 1}});
    ASSERT_GT(h, 0);
    test::ReportChange(1, 1);
    EXPECT_EQ(test::Changed(h), (std::vector<Pair>{{1, 1}}));
    EXPECT_EQ(X_Unsubscribe(h), 0);
    // The killed holder's subscription stays until a sweep: every case gets
    // a region of its own.
    X_EndSubscriptionAPI();
    ASSERT_EQ(X_SetupSubscriptionAPI(kSubscribers, kPairs, 30, 1024, cache_dir().c_str()), 0);
  }
}

TEST_F(SubscriptionProcesses, RegionDamagedByAKilledHolderIsNeverWalked) {
  ChildProcess child("DieMidChange", {"wrecker", "broken"});
  ASSERT_EQ(child.ReadLine(), "damaged");
  child.Kill(SIGKILL);
  child.Wait();
  int32_t handle = 0;
  EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, "after", 0, &handle), 1392);
  EXPECT_EQ(X_IsSubscribed(1, 1, 0), 0);
  EXPECT_EQ(X_ProcessSubscriptionData(_IDANDFT{1, 1}, -17, nullptr, _XUSTS{1, 0}), 0);
  // And it stays refused.
  EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, "later", 0, &handle), 1392);
  // The killed child was the only user of the events object, which waits
  // for its next user to find it stale; be that user, so the test leaves
  // nothing behind.
  platform::WakeupEvent event;
  EXPECT_EQ(event.Create(), 0);
  event.Release();
}

// The take-over's check needs scratch memory. When it cannot have it, the
// operation fails, and the next taker, in any process, is still told of
// the death and checks: nobody walks the region unchecked.
TEST_F(SubscriptionProcesses, TakeOverWhoseCheckCannotRunLeavesTheCheckToTheNextTaker) {
  ChildProcess child("DieMidChange", {"wrecker", "broken"});
  ASSERT_EQ(child.ReadLine(), "damaged");
  child.Kill(SIGKILL);
  child.Wait();
  int32_t handle = 0;
  FailRegionChecksForTesting(true);
  EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, "first", 0, &handle),
            kE_OUTOFMEMORY);
  FailRegionChecksForTesting(false);
  ChildProcess next("TrySubscribe", {"next"});
  EXPECT_EQ(next.ReadLine(), std::to_string(platform::kErrorFileCorrupt));
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_EQ(X_Subscribe(nullptr, 0, 0, nullptr, 0, nullptr, "again", 0, &handle),
            platform::kErrorFileCorrupt);
  // As in the test above: be the events object's next user.
  platform::WakeupEvent event;
  EXPECT_EQ(event.Create(), 0);
  event.Release();
}

// A walk that meets a bad offset or a cycle says so: an Error-level line
// naming the operation and carrying the damage code, and, where the
// operation has a result code, that code. The update call still returns 0.
TEST(DamagedChains, EveryWalkTracesAndReportsTheDamage) {
  struct Case {
    const char* damage;
    const char* operation;
    int32_t result;
    const char* line;
  };
  const int32_t damaged = platform::kErrorFileCorrupt;
  const Case cases[] = {
      {"record-offset", "update", 0, "KrelSubscriberMgr::ProcessUpdate - "},
      {"record-cycle", "update", 0, "KrelSubscriberMgr::ProcessUpdate - "},
      {"same-offset", "update", 0, "KrelSubscriberMgr::ProcessUpdate - "},
      {"same-cycle", "update", 0, "KrelSubscriberMgr::ProcessUpdate - "},
      {"record-offset", "subscribed", 0, "KrelSubscriberMgr::IsSubscribed - "},
      {"record-cycle", "subscribed", 0, "KrelSubscriberMgr::IsSubscribed - "},
      {"sub-offset", "list", damaged, "KrelSubscriber::GetSubscribedRecordAndFields - "},
      {"sub-cycle", "list", damaged, "KrelSubscriber::GetSubscribedRecordAndFields - "},
  };
  test::ScopedIpcPrefix prefix;
  test::ScopedTempDir cache;
  test::ChildTrace trace;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.damage) + " " + c.operation);
    ChildProcess child("WalkDamagedChain", {cache.path(), c.damage, c.operation});
    EXPECT_EQ(child.ReadLine(), std::to_string(c.result));
    EXPECT_EQ(child.Wait(), 0);
    const std::string expected =
        std::string(c.line) + ": " + QvDebugLogger::GetResultText(damaged);
    const std::string log = trace.LogOf(child.pid());
    EXPECT_NE(log.find(expected), std::string::npos) << "missing: " << expected << "\nlog:\n"
                                                      << log;
  }
}

TEST_F(SubscriptionProcesses, OfProcessesOpeningOneNameAtOnceExactlyOneSucceeds) {
  // The fixture's region has 4 slots: four contenders, each with a slot
  // to claim, so only the name can refuse them.
  for (int round = 0; round < 3; ++round) {
    const std::string name = "contested" + std::to_string(round);
    const test::ContestResult contest =
        test::Contest("SubscribeAt", name, 4, kSubscriptionNameExists);
    EXPECT_EQ(contest.succeeded, 1) << "round " << round;
    EXPECT_EQ(contest.refused, 3) << "round " << round;
  }
}

TEST_F(SubscriptionProcesses, ChainsStayConsistentUnderChurnAndFullSpeedUpdates) {
  ChildProcess a("Churn", {"churn-a", "3", "1"});
  ChildProcess b("Churn", {"churn-b", "3", "2"});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  long updates = 0;
  int checks = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int32_t record = 0; record < 10; ++record) {
      for (int32_t field = 0; field < 4; ++field) {
        test::ReportChange(record, field);
        ++updates;
      }
    }
    X_WakeUpSubscribers();
    if (updates % 4000 == 0) {
      RegionLock lock;
      ASSERT_TRUE(lock.held());
      const RegionCheckReport report = CheckRegion(TheManager().Region());
      ASSERT_TRUE(report.ok) << report.problem;
      ++checks;
    }
  }
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  const RegionCheckReport report = CheckRegion(TheManager().Region());
  EXPECT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(TheManager().Header()->TotalSubscribers, 0);
  EXPECT_EQ(TheManager().Header()->TotalRecordFieldPairs, 0);
  EXPECT_GT(checks, 0);
}

// Ending the connection does not end the process's subscriptions: their
// handles keep working, and X_Unsubscribe really releases them, so the
// name can be taken again.
TEST_F(SubscriptionProcesses, AHandleOutlivesTheEndOfTheConnection) {
  EXPECT_EQ(test::RunChild("UseHandleAfterEnd"), 0);
  const RegionCheckReport report = CheckRegion(TheManager().Region());
  EXPECT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(TheManager().Header()->TotalSubscribers, 0);
}

}  // namespace
}  // namespace krel
