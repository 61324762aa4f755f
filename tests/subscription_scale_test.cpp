// Subscriptions that never hold the server back, across real processes: a
// collect without the region mutex and the server taking a subscription
// away meanwhile, a big release while the server keeps reporting, and
// subscribers killed in the middle of either.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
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
#include "platform/event/wakeup.h"
#include "region/field_chains.h"
#include "region/region_check.h"
#include "region/slot_allocator.h"
#include "region/subscriber_slot.h"
#include "support/child_process.h"
#include "support/collect_guard.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace krel {
namespace {

using test::ChildProcess;
using test::Pair;

// A region big enough for one subscription of kBigPairs pairs beside a few
// small ones, set up in this process (the server), with a private IPC
// prefix and cache folder.
class ScaleTest : public ::testing::Test {
 public:
  static constexpr uint32_t kSubscribers = 4;
  static constexpr uint32_t kBigPairs = 64000;

 protected:
  void SetUp() override {
    ASSERT_EQ(X_SetupSubscriptionAPI(kSubscribers, kBigPairs, 30, 1024, cache_.path().c_str()), 0);
  }
  void TearDown() override { X_EndSubscriptionAPI(); }

  test::ScopedIpcPrefix prefix_;
  test::ScopedTempDir cache_;
};

// The pairs of the big subscription: four fields on each of 16,000 records.
std::vector<Pair> BigPairs(int32_t count) {
  std::vector<Pair> pairs;
  for (int32_t i = 0; i < count; ++i) pairs.emplace_back(i / 4, i % 4);
  return pairs;
}

// Under the region mutex: a sweep in another thread may be changing the
// bitmap.
bool IsFieldSlotFree(int32_t index) {
  RegionLock lock;
  const uint32_t* bitmap = TheManager().Region().FieldBitmap();
  return (bitmap[index / 32] >> (index % 32) & 1u) != 0;
}

// The field slots subscriber slot `index` holds now.
std::vector<int32_t> FieldSlotsOf(int32_t index) {
  std::vector<int32_t> slots;
  const RegionView region = TheManager().Region();
  VisitSubscriberChain(region, region.SubscriberSlot(index)->FirstFieldEntry,
                       [&](KrelFieldStruct* slot) {
                         slots.push_back(region.FieldIndexOf(OffsetOfSlot(region, slot)));
                         return true;
                       });
  return slots;
}

// Subscribes "collector" to 1:1..1:50, raises the collect guard of its
// event as a collect in progress does, says "collecting", lowers it when
// told (SIGTERM) and says "done". Told again, it says "calls A B" with
// the results of its next two calls.
KREL_CHILD_MAIN(HoldCollectGuard) {
  (void)args;
  const sigset_t term = test::BlockTerm();
  std::vector<Pair> pairs;
  for (int32_t tag = 1; tag <= 50; ++tag) pairs.emplace_back(1, tag);
  const int32_t handle = test::SubscribeTo("collector", pairs, {}, 0, 0);
  if (handle <= 0) return 1;
  auto guard = std::make_unique<test::CollectGuard>();
  if (!guard->Raise(handle)) return 2;
  std::printf("collecting %d\n", handle);
  std::fflush(stdout);
  test::AwaitTerm(term);
  guard->Lower();
  std::printf("done\n");
  std::fflush(stdout);
  test::AwaitTerm(term);
  // Its hold on the events object goes, so that the calls below, which
  // drop the subscription and its event, leave nobody holding it.
  guard.reset();
  const int32_t first = X_WaitForUpdate(handle, 0);
  const int32_t second = X_WaitForUpdate(handle, 0);
  std::printf("calls %d %d\n", first, second);
  std::fflush(stdout);
  for (;;) pause();
}

// The server takes a subscription away while its owner is inside a
// collect: the slot is no longer the owner's at once, but its field slots,
// which another subscription could claim, are freed only once the collect
// is over. An owner killed inside a collect does not hold the server up.
TEST_F(ScaleTest, TheServerFreesASubscriptionsSlotsOnlyOnceItsCollectIsOver) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "owner killed inside its collect" : "owner ends its collect");
    ChildProcess owner("HoldCollectGuard");
    const std::string line = owner.ReadLine();
    ASSERT_EQ(line.rfind("collecting ", 0), 0u) << line;
    const int32_t index = std::stoi(line.substr(11)) - 1;
    const std::vector<int32_t> slots = FieldSlotsOf(index);
    ASSERT_EQ(slots.size(), 50u);
    if (killed) {
      owner.Kill(SIGKILL);
      owner.Wait();
    }
    std::atomic<bool> done{false};
    std::thread sweep([&] {
      TheManager().CleanupSubscriber(index, true);
      done = true;
    });
    if (!killed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(done.load()) << "the server did not wait for the collect";
      EXPECT_EQ(LoadSlotState(TheManager().Region().SubscriberSlot(index)), kSlotSweptByServer)
          << "the slot is still the owner's while it is taken away";
      for (int32_t slot : slots) EXPECT_FALSE(IsFieldSlotFree(slot)) << "freed under a collect";
      owner.Kill(SIGTERM);
      EXPECT_EQ(owner.ReadLine(), "done");
    }
    sweep.join();
    for (int32_t slot : slots) EXPECT_TRUE(IsFieldSlotFree(slot));
    const KrelSubscriberStruct* swept = TheManager().Region().SubscriberSlot(index);
    EXPECT_EQ(swept->State, kSlotSweptByServer);
    EXPECT_EQ(swept->ProcessId, 0);
    const RegionCheckReport report = CheckRegion(TheManager().Region());
    EXPECT_TRUE(report.ok) << report.problem;
  }
}

// A key check ends a subscription whose owner is inside a collect: while
// the server waits for the collect, the slot already says why it is taken
// (State 4, so the owner's calls get -2059, never the sweep's -2034), and
// it ends free and zeroed in State 4.
TEST_F(ScaleTest, AKeyCheckInvalidatesTheSlotFromTheMomentItIsTaken) {
  ChildProcess owner("HoldCollectGuard");
  const std::string line = owner.ReadLine();
  ASSERT_EQ(line.rfind("collecting ", 0), 0u) << line;
  const int32_t index = std::stoi(line.substr(11)) - 1;
  ASSERT_EQ(X_UpdateSubscriptionKey(_XUSTS{7, 7}), 0);
  std::atomic<bool> done{false};
  int32_t checked = 0;
  std::thread check([&] {
    checked = X_CheckAndValidateSubscription(_XUSTS{8, 8}, true);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "the key check did not wait for the collect";
  EXPECT_EQ(LoadSlotState(TheManager().Region().SubscriberSlot(index)), kSlotInvalidated);
  owner.Kill(SIGTERM);
  EXPECT_EQ(owner.ReadLine(), "done");
  check.join();
  EXPECT_EQ(checked, kKeyMismatch);
  owner.Kill(SIGTERM);
  EXPECT_EQ(owner.ReadLine(), "calls -2059 -2022");
  const KrelSubscriberStruct* ended = TheManager().Region().SubscriberSlot(index);
  EXPECT_EQ(ended->State, kSlotInvalidated);
  EXPECT_EQ(ended->ProcessId, 0);
  const RegionCheckReport report = CheckRegion(TheManager().Region());
  EXPECT_TRUE(report.ok) << report.problem;
}

// args: rounds. Subscribes "racer" to 1:1..1:100 and collects without a
// pause; when the server has taken the subscription away (-2034) it
// subscribes again. Says "handle N" after each subscribe, and "stray R:F"
// for any pair collected that it does not hold.
KREL_CHILD_MAIN(CollectAgainAndAgain) {
  const int rounds = std::stoi(args.at(0));
  std::vector<Pair> pairs;
  for (int32_t tag = 1; tag <= 100; ++tag) pairs.emplace_back(1, tag);
  for (int round = 0; round < rounds; ++round) {
    int32_t handle = 0;
    // The name is free again only once the server's clean-up is over.
    for (int tries = 0; (handle = test::SubscribeTo("racer", pairs, {}, 0, 0)) <= 0; ++tries) {
      if (tries > 20000) return 1;
      usleep(100);
    }
    std::printf("handle %d\n", handle);
    std::fflush(stdout);
    for (;;) {
      _IDANDFT* changed = nullptr;
      int16_t* codes = nullptr;
      int32_t count = 0;
      const int32_t result = X_GetChangedFields(handle, &changed, &count, &codes);
      if (result != 0) break;
      for (int32_t i = 0; i < count; ++i) {
        if (changed[i].RecordId != 1 || changed[i].FieldTag < 1 || changed[i].FieldTag > 100) {
          std::printf("stray %d:%d\n", changed[i].RecordId, changed[i].FieldTag);
        }
      }
      if (count > 0) {
        X_FreeDataBuffer(handle, changed);
        X_FreeDataBuffer(handle, codes);
      }
    }
  }
  std::fflush(stdout);
  return 0;
}

// A collect racing the server's clean-up, round after round: the freed
// field slots are claimed at once by another subscription and marked for
// it. The collector never takes that subscription's marks, and never
// reports a pair it does not hold.
TEST_F(ScaleTest, ACollectRacingTheServersCleanUpNeverTakesAnotherSubscriptionsMarks) {
  constexpr int kRounds = 200;
  ChildProcess racer("CollectAgainAndAgain", {std::to_string(kRounds)});
  std::vector<Pair> pairs;
  for (int32_t tag = 1; tag <= 100; ++tag) pairs.emplace_back(1, tag);
  int missed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string line = racer.ReadLine();
    ASSERT_EQ(line.rfind("handle ", 0), 0u) << line;
    const int32_t index = std::stoi(line.substr(7)) - 1;
    // Let the collector get going, then take its subscription away.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    TheManager().CleanupSubscriber(index, true);
    const int32_t claimer = test::SubscribeTo("claimer", pairs, {}, 0, 0);
    ASSERT_GT(claimer, 0);
    for (const Pair& p : pairs) test::ReportChange(p.first, p.second);
    if (test::Changed(claimer).size() != pairs.size()) ++missed;
    ASSERT_EQ(X_Unsubscribe(claimer), 0);
  }
  EXPECT_EQ(racer.Wait(), 0);
  const std::string rest = racer.ReadAll();
  EXPECT_EQ(rest.find("stray"), std::string::npos) << rest;
  EXPECT_EQ(missed, 0) << "rounds in which the claimer lost a mark";
  const RegionCheckReport report = CheckRegion(TheManager().Region());
  EXPECT_TRUE(report.ok) << report.problem;
}

// args: counter file. Reports changes of 0:0 and 1:1 without a pause and
// counts them in the first 8 bytes of the file (shared with the test).
KREL_CHILD_MAIN(CountingServer) {
  const int fd = ::open(args.at(0).c_str(), O_RDWR);
  if (fd < 0) return 1;
  void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return 1;
  auto* counter = static_cast<std::atomic<uint64_t>*>(mapped);
  uint8_t value[24] = {};
  for (uint64_t n = 0;; ++n) {
    X_ProcessSubscriptionData(_IDANDFT{static_cast<int32_t>(n & 1), static_cast<int32_t>(n & 1)},
                              -19, value, _XUSTS{1, 0});
    if ((n & 1023) == 0) X_WakeUpSubscribers();
    counter->store(n + 1, std::memory_order_relaxed);
  }
}

// A subscription of 64,000 pairs ends while a server process reports
// changes of pairs that it and another subscription hold: the server is
// not stalled meanwhile, and the other subscription keeps its pairs.
TEST_F(ScaleTest, ABigUnsubscribeDoesNotStallTheServer) {
  const std::string counter_file = cache_.path() + "/counter";
  {
    FILE* file = std::fopen(counter_file.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 4095, SEEK_SET);
    std::fputc(0, file);
    std::fclose(file);
  }
  const int fd = ::open(counter_file.c_str(), O_RDWR);
  auto* counter = static_cast<std::atomic<uint64_t>*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ::close(fd);
  ASSERT_NE(static_cast<void*>(counter), MAP_FAILED);

  const int32_t other = test::SubscribeTo("other", {{0, 0}, {1, 1}}, {}, 0, 0);
  ASSERT_GT(other, 0);
  ChildProcess server("CountingServer", {counter_file});
  // Held throughout, the mutex would let the server make no update at all
  // during the unsubscribe; in slices it makes many. On a loaded machine
  // the server may simply not get a CPU for the few milliseconds the
  // unsubscribe takes, so it has ten tries; a mutex held throughout
  // fails them all.
  uint64_t best = 0;
  for (int attempt = 0; attempt < 10 && best <= 100; ++attempt) {
    const int32_t big = test::SubscribeTo("big", BigPairs(kBigPairs), {}, 0, 0);
    ASSERT_GT(big, 0);
    const uint64_t started = counter->load();
    while (counter->load() < started + 10000) std::this_thread::yield();
    const uint64_t before = counter->load();
    ASSERT_EQ(X_Unsubscribe(big), 0);
    best = std::max(best, counter->load() - before);
  }
  server.Kill(SIGKILL);
  server.Wait();
  EXPECT_GT(best, 100u) << "the server made no progress during the unsubscribe";
  EXPECT_EQ(TheManager().Header()->TotalRecordFieldPairs, 2);
  const std::vector<Pair> changed = test::Changed(other);
  EXPECT_EQ(std::set<Pair>(changed.begin(), changed.end()), (std::set<Pair>{{0, 0}, {1, 1}}));
  EXPECT_EQ(X_Unsubscribe(other), 0);
  ::munmap(counter, 4096);
}

// args: pairs. Subscribes "doomed" to that many pairs, says "subscribed",
// and unsubscribes at the parent's signal (SIGUSR1), saying "releasing".
KREL_CHILD_MAIN(UnsubscribeWhenTold) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  const int32_t handle =
      test::SubscribeTo("doomed", BigPairs(std::stoi(args.at(0))), {}, 0, 1);
  if (handle <= 0) return 1;
  std::printf("subscribed %d\n", handle);
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&usr1, &signal_number);
  std::printf("releasing\n");
  std::fflush(stdout);
  X_Unsubscribe(handle);
  std::printf("released\n");
  std::fflush(stdout);
  for (;;) pause();
}

// A subscriber killed at a random moment of its release, inside a slice
// (holding the mutex) or between two: the next taker finds a region it can
// walk (repairing what a slice cut short left), and the server's clean-up
// of the subscription gives the rest back, leaving a sound region.
TEST_F(ScaleTest, ASubscriberKilledInTheMiddleOfItsReleaseLeavesASoundRegion) {
  std::mt19937 random(20261224);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ChildProcess doomed("UnsubscribeWhenTold", {"16000"});
    const std::string line = doomed.ReadLine();
    ASSERT_EQ(line.rfind("subscribed ", 0), 0u) << line;
    const int32_t index = std::stoi(line.substr(11)) - 1;
    doomed.Kill(SIGUSR1);
    ASSERT_EQ(doomed.ReadLine(), "releasing");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
    doomed.Kill(SIGKILL);
    doomed.Wait();
    {
      RegionLock lock;
      ASSERT_TRUE(lock.held()) << lock.result();
      const RegionCheckReport walkable =
          CheckRegion(TheManager().Region(), RegionCheckMode::kSafeToWalk);
      ASSERT_TRUE(walkable.ok) << walkable.problem;
    }
    TheManager().CleanupSubscriber(index, true);
    const RegionCheckReport report = CheckRegion(TheManager().Region());
    EXPECT_TRUE(report.ok) << report.problem;
    EXPECT_EQ(TheManager().Header()->TotalRecordFieldPairs, 0);
    EXPECT_EQ(TheManager().Header()->TotalSubscribers, 0);
    // Killed after its slot was free but before it let go of its event,
    // the child was the events object's last user and left its name; the
    // next user to let go of the object removes it.
    { const platform::EventsHold next_user; }
  }
}

// Three subscriptions holding overlapping pairs of many records, changed
// by random adds and removes between random changes: every collect reports
// exactly the subscription's changed pairs, records in the order the
// subscription took them (a record given up and taken again goes last),
// tags ascending within each, and takes no co-holder's mark.
TEST_F(ScaleTest, ChangedPairsKeepTheirOrderAmongManyRecordsAndCoHolders) {
  constexpr int kHolders = 3;
  std::mt19937 random(7);
  struct Model {
    int32_t handle = 0;
    std::vector<int32_t> record_order;           // as the subscription took them
    std::map<int32_t, std::set<int32_t>> tags;   // record -> tags held
    std::set<Pair> pending;                      // changed, not yet collected
  };
  std::vector<Model> models(kHolders);
  for (int h = 0; h < kHolders; ++h) {
    models[h].handle = test::SubscribeTo(("holder" + std::to_string(h)).c_str(), {}, {}, 0, 0);
    ASSERT_GT(models[h].handle, 0);
  }
  auto expected_collect = [](Model& m) {
    std::vector<Pair> out;
    for (int32_t record : m.record_order) {
      for (int32_t tag : m.tags[record]) {
        if (m.pending.count({record, tag}) != 0) out.emplace_back(record, tag);
      }
    }
    m.pending.clear();
    return out;
  };
  for (int step = 0; step < 3000; ++step) {
    Model& m = models[random() % kHolders];
    const int32_t record = static_cast<int32_t>(random() % 60) * 97;  // scattered ids
    const int32_t tag = static_cast<int32_t>(random() % 9) - 4;      // signed tags
    const int action = static_cast<int>(random() % 10);
    int32_t outcome = -1;
    if (action < 4) {
      ASSERT_EQ(X_UpdateSubscription(m.handle, record, tag, 1, 0, &outcome), 0);
      const bool had = m.tags.count(record) != 0 && m.tags[record].count(tag) != 0;
      EXPECT_EQ(outcome, had ? kPairAlreadySubscribed : kOk);
      if (!had) {
        if (m.tags[record].empty()) m.record_order.push_back(record);
        m.tags[record].insert(tag);
      }
    } else if (action < 6) {
      ASSERT_EQ(X_UpdateSubscription(m.handle, record, tag, 2, 0, &outcome), 0);
      if (outcome == kOk) {
        m.tags[record].erase(tag);
        m.pending.erase({record, tag});
        if (m.tags[record].empty()) {
          m.tags.erase(record);
          m.record_order.erase(std::find(m.record_order.begin(), m.record_order.end(), record));
        }
      }
    } else if (action < 9) {
      test::ReportChange(record, tag);
      for (Model& holder : models) {
        if (holder.tags.count(record) != 0 && holder.tags[record].count(tag) != 0) {
          holder.pending.insert({record, tag});
        }
      }
    } else {
      ASSERT_EQ(test::Changed(m.handle), expected_collect(m)) << "step " << step;
    }
  }
  for (Model& m : models) {
    EXPECT_EQ(test::Changed(m.handle), expected_collect(m));
    EXPECT_EQ(X_Unsubscribe(m.handle), 0);
  }
  const RegionCheckReport report = CheckRegion(TheManager().Region());
  EXPECT_TRUE(report.ok) << report.problem;
}

}  // namespace
}  // namespace krel
