// Subscriptions across real processes: the server reports and wakes in this
// process, subscribers run as children.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <time.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "api/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/wakeup_event.h"
#include "region/region_check.h"
#include "region/region_geometry.h"
#include "support/child_process.h"
#include "support/subscription_fixture.h"

namespace krel {
namespace {

using test::ChildProcess;
using test::Pair;

// Parses "R:F" arguments.
std::vector<Pair> ParsePairs(const std::vector<std::string>& args, size_t first) {
  std::vector<Pair> pairs;
  for (size_t i = first; i < args.size(); ++i) {
    const size_t colon = args[i].find(':');
    pairs.emplace_back(std::stoi(args[i].substr(0, colon)), std::stoi(args[i].substr(colon + 1)));
  }
  return pairs;
}

std::string Format(const std::vector<Pair>& pairs) {
  std::string out;
  for (const Pair& p : pairs) {
    if (!out.empty()) out += ' ';
    out += std::to_string(p.first) + ":" + std::to_string(p.second);
  }
  return out.empty() ? "none" : out;
}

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
    std::printf("%s\n", Format(test::Changed(handle)).c_str());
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
  std::printf("%s\n", Format(test::Changed(handle)).c_str());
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
// region as a change cut short would ("leftover": a counter one off) or
// damaged ("broken": the pair's slot links to an offset inside another
// slot), says so, and waits to be killed holding the mutex.
KREL_CHILD_MAIN(DieMidChange) {
  const int32_t handle = test::SubscribeTo(args.at(0).c_str(), {{1, 1}}, {}, 0, 0);
  if (handle <= 0 || TheManager().LockRegion() != 0) return 1;
  const RegionView region = TheManager().Region();
  if (args.at(1) == "leftover") {
    TheManager().Header()->TotalRecordFieldPairs += 1;
  } else {
    KrelFieldStruct* head = region.FieldAt(region.Record(1)->FirstFieldEntry);
    head->NextPointer = region.FieldOffset(0) + 4;
  }
  std::printf("damaged\n");
  std::fflush(stdout);
  for (;;) pause();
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
  const int64_t start = std::stoll(args.at(1));
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec >= start) break;
  }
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

class SubscriptionProcesses : public test::ServerFixture {};

// Reads "handle N" from a child.
int32_t HandleOf(ChildProcess& child) {
  const std::string line = child.ReadLine();
  if (line.rfind("handle ", 0) != 0) return -1;
  return std::stoi(line.substr(7));
}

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

TEST_F(SubscriptionProcesses, OfProcessesOpeningOneNameAtOnceExactlyOneSucceeds) {
  // The fixture's region has 4 slots: four contenders, each with a slot
  // to claim, so only the name can refuse them.
  for (int round = 0; round < 3; ++round) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t start =
        static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 300000000;
    const std::string name = "contested" + std::to_string(round);
    std::vector<std::unique_ptr<ChildProcess>> contenders;
    for (int i = 0; i < 4; ++i) {
      contenders.push_back(std::make_unique<ChildProcess>(
          "SubscribeAt", std::vector<std::string>{name, std::to_string(start)}));
    }
    int succeeded = 0, refused = 0;
    for (auto& child : contenders) {
      const std::string line = child->ReadLine();
      if (line == "0") ++succeeded;
      if (line == std::to_string(kSubscriptionNameExists)) ++refused;
      EXPECT_EQ(child->Wait(), 0);
    }
    EXPECT_EQ(succeeded, 1) << "round " << round;
    EXPECT_EQ(refused, 3) << "round " << round;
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

}  // namespace
}  // namespace krel
