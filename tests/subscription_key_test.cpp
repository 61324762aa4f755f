// The database key: stored and compared exactly; a mismatch with clean-up
// ends every active subscription, across processes, and leaves its slot
// invalidated so that its owner learns it on its next call.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "diag/QvDebugLogger.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/event/wakeup_event.h"
#include "region/region_check.h"
#include "region/subscriber_slot.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace krel {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::Pair;
using test::ScopedEnv;

const KrelSubscriptionHeader* Header() { return TheManager().Header(); }

// The whole region as it is now.
std::string RegionBytes() {
  return std::string(reinterpret_cast<const char*>(g_BaseAddress),
                     Header()->TotalReservedMem);
}

std::string SlotBytes(int32_t index) {
  return std::string(reinterpret_cast<const char*>(TheManager().Region().SubscriberSlot(index)),
                     sizeof(KrelSubscriberStruct));
}

// The stored key, read from its header offsets.
_XUSTS StoredKey() {
  _XUSTS key;
  std::memcpy(&key.Seconds, g_BaseAddress + 264, 4);
  std::memcpy(&key.Microseconds, g_BaseAddress + 268, 4);
  return key;
}

class SubscriptionKey : public test::ServerFixture {};

// Every step of the table in order: store or check a key, with the result
// expected and the key stored afterwards.
TEST_F(SubscriptionKey, KeysAreComparedExactlyAndOnlyStoringChangesThem) {
  enum Action { kStore, kCheck };
  struct Step {
    Action action;
    _XUSTS key;
    int32_t result;
    _XUSTS stored;  // afterwards
  };
  const Step steps[] = {
      // Set-up marks the key: {0, 1} until one is stored.
      {kCheck, {0, 1}, 0, {0, 1}},
      {kCheck, {0, 0}, kKeyMismatch, {0, 1}},
      {kCheck, {1, 1}, kKeyMismatch, {0, 1}},
      {kCheck, {0, 3}, kKeyMismatch, {0, 1}},
      {kStore, {5, 0}, 0, {5, 0}},
      {kCheck, {5, 0}, 0, {5, 0}},
      {kCheck, {5, 1}, kKeyMismatch, {5, 0}},  // {5, 0} and {5, 1} differ
      {kCheck, {0, 1}, kKeyMismatch, {5, 0}},
      {kStore, {5, 1}, 0, {5, 1}},
      {kCheck, {5, 0}, kKeyMismatch, {5, 1}},
      {kCheck, {5, 1}, 0, {5, 1}},
      // Any value is stored as given.
      {kStore, {-7, INT32_MIN}, 0, {-7, INT32_MIN}},
      {kCheck, {-7, INT32_MIN}, 0, {-7, INT32_MIN}},
      {kCheck, {-7, INT32_MAX}, kKeyMismatch, {-7, INT32_MIN}},
      {kCheck, {7, INT32_MIN}, kKeyMismatch, {-7, INT32_MIN}},
      {kStore, {0, 0}, 0, {0, 0}},
      {kCheck, {0, 0}, 0, {0, 0}},
      {kCheck, {0, 1}, kKeyMismatch, {0, 0}},
  };
  int number = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "step " << number++);
    const int32_t result = step.action == kStore ? X_UpdateSubscriptionKey(step.key)
                                                 : X_CheckAndValidateSubscription(step.key, true);
    EXPECT_EQ(result, step.result);
    EXPECT_EQ(StoredKey().Seconds, step.stored.Seconds);
    EXPECT_EQ(StoredKey().Microseconds, step.stored.Microseconds);
  }
}

// A matching key, with or without clean-up, and a mismatching one without
// clean-up change no byte of the region.
TEST_F(SubscriptionKey, AMatchOrAMismatchWithoutCleanUpChangesNothing) {
  const int32_t a = test::SubscribeTo("keeps-a", {{5, 1}, {5, 2}});
  const int32_t b = test::SubscribeTo("keeps-b", {{5, 1}}, {}, 0, 1);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(X_UpdateSubscriptionKey(_XUSTS{42, 7}), 0);
  const std::string before = RegionBytes();
  struct Case {
    _XUSTS key;
    bool cleanup;
    int32_t result;
  };
  const Case cases[] = {
      {{42, 7}, true, 0},
      {{42, 7}, false, 0},
      {{42, 8}, false, kKeyMismatch},
      {{0, 1}, false, kKeyMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key.Seconds << "." << c.key.Microseconds << " cleanup "
                                    << c.cleanup);
    EXPECT_EQ(X_CheckAndValidateSubscription(c.key, c.cleanup), c.result);
    EXPECT_TRUE(RegionBytes() == before);
  }
  EXPECT_EQ(test::Changed(a), std::vector<Pair>{});
  EXPECT_EQ(test::Changed(b), std::vector<Pair>{});
}

// args: name, cache, go file, pairs as R:F... Subscribes, says "handle N",
// waits for the go file, then makes two calls on the handle and prints the
// result of each.
KREL_CHILD_MAIN(SubscriberToInvalidate) {
  std::vector<Pair> pairs;
  for (size_t i = 3; i < args.size(); ++i) {
    const size_t colon = args[i].find(':');
    pairs.emplace_back(std::stoi(args[i].substr(0, colon)), std::stoi(args[i].substr(colon + 1)));
  }
  const int32_t handle = test::SubscribeTo(args.at(0).c_str(), pairs,
                                           std::vector<int16_t>(pairs.size(), 0), 0,
                                           std::stoi(args.at(1)));
  std::printf("handle %d\n", handle);
  std::fflush(stdout);
  if (handle <= 0) return 1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(args.at(2))) {
    if (std::chrono::steady_clock::now() > give_up) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  _IDANDFT* changed = nullptr;
  int16_t* codes = nullptr;
  int32_t count = 0;
  const int32_t first = X_GetChangedFields(handle, &changed, &count, &codes);
  const int32_t second = X_GetChangedFields(handle, &changed, &count, &codes);
  std::printf("%d %d\n", first, second);
  return 0;
}

// Four subscriber processes; one of them swept by the server beforehand.
// The mismatch with clean-up ends the three active ones: their pairs and
// slots go back (chains shared among them included), their slots are left
// in State 4, and each learns -2059 on its next call and -2022 after; the
// swept one's slot is not touched and its owner learns -2034.
TEST_F(SubscriptionKey, AMismatchWithCleanUpInvalidatesEveryActiveSubscription) {
  const std::string go = cache_dir() + "/go";
  struct Child {
    const char* name;
    const char* cache;
    std::vector<std::string> pairs;
    const char* after;  // the two results its calls get afterwards
  };
  const Child plan[] = {
      {"inv-a", "0", {"5:1", "5:2"}, "-2059 -2022"},
      {"inv-b", "0", {"5:1", "6:1"}, "-2059 -2022"},
      {"swept-c", "0", {"5:2", "8:3"}, "-2034 -2022"},
      {"inv-d", "1", {"7:7", "5:1"}, "-2059 -2022"},
  };
  std::vector<std::unique_ptr<ChildProcess>> children;
  std::vector<int32_t> slots;
  for (const Child& c : plan) {
    std::vector<std::string> args = {c.name, c.cache, go};
    args.insert(args.end(), c.pairs.begin(), c.pairs.end());
    children.push_back(std::make_unique<ChildProcess>("SubscriberToInvalidate", args));
    const std::string line = children.back()->ReadLine();
    ASSERT_EQ(line.rfind("handle ", 0), 0u) << line;
    slots.push_back(std::stoi(line.substr(7)) - 1);
  }
  ASSERT_EQ(Header()->TotalSubscribers, 4);
  ASSERT_EQ(Header()->TotalRecordFieldPairs, 8);
  TheManager().CleanupSubscriber(slots[2], true);
  ASSERT_EQ(LoadSlotState(TheManager().Region().SubscriberSlot(slots[2])), kSlotSweptByServer);
  const std::string swept_slot = SlotBytes(slots[2]);
  ASSERT_EQ(X_UpdateSubscriptionKey(_XUSTS{100, 2}), 0);

  EXPECT_EQ(X_CheckAndValidateSubscription(_XUSTS{100, 3}, true), kKeyMismatch);

  const KrelSubscriberStruct zero{};
  for (size_t i = 0; i < std::size(plan); ++i) {
    SCOPED_TRACE(plan[i].name);
    if (i == 2) {
      EXPECT_TRUE(SlotBytes(slots[i]) == swept_slot) << "a slot not in State 1 was changed";
      continue;
    }
    const KrelSubscriberStruct* slot = TheManager().Region().SubscriberSlot(slots[i]);
    EXPECT_EQ(slot->State, kSlotInvalidated);
    KrelSubscriberStruct rest = *slot;
    rest.State = 0;
    EXPECT_EQ(std::memcmp(&rest, &zero, sizeof rest), 0) << "an invalidated slot is zeroed";
  }
  EXPECT_EQ(Header()->TotalSubscribers, 0);
  EXPECT_EQ(Header()->TotalRecordFieldPairs, 0);
  for (const int32_t record : {5, 6, 7, 8}) {
    EXPECT_EQ(X_IsSubscribed(record, 0, 1), 0) << "record " << record;
    EXPECT_EQ(TheManager().Region().Record(record)->SubscriberCounter, 0) << "record " << record;
  }
  {
    const RegionCheckReport report = CheckRegion(TheManager().Region());
    EXPECT_TRUE(report.ok) << report.problem;
  }
  // The caching subscription's queue went with it.
  for (const auto& entry : fs::directory_iterator(cache_dir())) {
    EXPECT_NE(entry.path().filename().string().rfind("inv-d", 0), 0u) << entry.path();
  }
  // The same call again finds nothing active, and the key is as stored.
  const std::string after = RegionBytes();
  EXPECT_EQ(X_CheckAndValidateSubscription(_XUSTS{100, 3}, true), kKeyMismatch);
  EXPECT_TRUE(RegionBytes() == after);
  EXPECT_EQ(StoredKey().Seconds, 100);
  EXPECT_EQ(StoredKey().Microseconds, 2);

  std::ofstream(go) << "";
  for (size_t i = 0; i < std::size(plan); ++i) {
    SCOPED_TRACE(plan[i].name);
    EXPECT_EQ(children[i]->ReadLine(), plan[i].after);
    EXPECT_EQ(children[i]->Wait(), 0);
  }
  // An invalidated slot is free: a new subscription may claim it.
  const int32_t again = test::SubscribeTo("inv-a", {{5, 1}});
  EXPECT_GT(again, 0);
  EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
}

// args: name. Subscribes to 1:1, takes the region mutex, points the pair's
// slot into the middle of another slot, says "damaged" and waits to be
// killed holding the mutex: the next taker finds the region untrusted.
KREL_CHILD_MAIN(DamageAndDieHoldingTheMutex) {
  const int32_t handle = test::SubscribeTo(args.at(0).c_str(), {{1, 1}}, {}, 0, 0);
  if (handle <= 0 || TheManager().LockRegion() != 0) return 1;
  const RegionView region = TheManager().Region();
  region.FieldAt(region.Record(1)->FirstFieldEntry)->NextPointer = region.FieldOffset(0) + 4;
  std::printf("damaged\n");
  std::fflush(stdout);
  for (;;) pause();
}

// A region that cannot be trusted is neither changed nor reported on, and
// none of its failures reads as success.
TEST_F(SubscriptionKey, AnUntrustedRegionFailsEveryCallWithoutChange) {
  ScopedEnv group("TALVEN_GROUP_FOLDER_NAME", cache_dir().c_str());
  fs::create_directory(cache_dir() + "/Subscriptions");
  const std::string file = cache_dir() + "/Subscriptions/KrelSubscription.dat";
  ASSERT_EQ(X_UpdateSubscriptionKey(_XUSTS{8, 8}), 0);
  ASSERT_EQ(X_SaveSubscriptions(), 0);
  std::stringstream previous;
  previous << std::ifstream(file, std::ios::binary).rdbuf();
  {
    ChildProcess child("DamageAndDieHoldingTheMutex", {"wrecker"});
    ASSERT_EQ(child.ReadLine(), "damaged");
    child.Kill(SIGKILL);
    child.Wait();
  }
  tagKrelSubscriptionInfo info;
  tagKrelSubscriptionInfoV2 info_v2;
  const struct {
    const char* call;
    int32_t result;
  } cases[] = {
      {"key", X_UpdateSubscriptionKey(_XUSTS{9, 9})},
      {"check", X_CheckAndValidateSubscription(_XUSTS{9, 9}, true)},
      {"info", X_GetSubscriptionInfo(&info)},
      {"info V2", X_GetSubscriptionInfoV2(&info_v2)},
      {"save", X_SaveSubscriptions()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, std::string(c.call) == "save" ? kSaveFileWriteFailed : 1392) << c.call;
  }
  EXPECT_EQ(StoredKey().Seconds, 8);
  EXPECT_EQ(StoredKey().Microseconds, 8);
  std::stringstream now;
  now << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_TRUE(now.str() == previous.str());
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_dir() + "/Subscriptions"),
                          fs::directory_iterator()),
            1);
  // The killed child was the only other user of the events object, which
  // waits for its next user to find it stale: be that user.
  platform::WakeupEvent event;
  EXPECT_EQ(event.Create(), 0);
  event.Release();
}

// Prints the results of the four exports called before any set-up: the
// attach's code for a missing object.
KREL_CHILD_MAIN(KeyAndStatisticsWithoutARegion) {
  (void)args;
  tagKrelSubscriptionInfo info;
  tagKrelSubscriptionInfoV2 info_v2;
  std::printf("%d %d %d %d\n", X_UpdateSubscriptionKey(_XUSTS{1, 1}),
              X_CheckAndValidateSubscription(_XUSTS{1, 1}, true), X_GetSubscriptionInfo(&info),
              X_GetSubscriptionInfoV2(&info_v2));
  return 0;
}

TEST(SubscriptionKeyWithoutARegion, EveryCallGivesTheCodeForAMissingObject) {
  test::ScopedIpcPrefix prefix;
  ChildProcess child("KeyAndStatisticsWithoutARegion");
  EXPECT_EQ(child.ReadLine(), "2 2 2 2");
  EXPECT_EQ(child.Wait(), 0);
}

// args: cache folder. Calls each export once before set-up and the key
// exports after it, for their trace lines.
KREL_CHILD_MAIN(TracedKeyCalls) {
  tagKrelSubscriptionInfo info;
  X_GetSubscriptionInfo(&info);
  if (X_SetupSubscriptionAPI(4, 8, 30, 1024, args.at(0).c_str()) != 0) return 1;
  X_UpdateSubscriptionKey(_XUSTS{3, 4});
  X_CheckAndValidateSubscription(_XUSTS{3, 4}, false);
  X_CheckAndValidateSubscription(_XUSTS{3, 5}, true);
  X_GetSubscriptionInfo(nullptr);
  tagKrelSubscriptionInfoV2 info_v2;
  X_GetSubscriptionInfoV2(&info_v2);
  X_EndSubscriptionAPI();
  return 0;
}

TEST(SubscriptionKeyTrace, EachExportWritesItsLinesAndItsManagersInOrder) {
  test::ScopedIpcPrefix prefix;
  test::ScopedTempDir dir;
  test::ChildTrace trace(/*information=*/true);
  ChildProcess child("TracedKeyCalls", {dir.path() + "/cache"});
  ASSERT_EQ(child.Wait(), 0);
  const std::vector<std::string> texts = test::TraceTexts(trace.LogOf(child.pid()));
  ASSERT_FALSE(texts.empty());
  auto info = [](const std::string& text) { return text + ": S_OK"; };
  // Before set-up: the entry line, the failed attach, the exit line.
  EXPECT_EQ(texts.front(), info("Entering X_GetSubscriptionInfo"));
  const auto set_up = std::find(texts.begin(), texts.end(), info("Entering X_SetupSubscriptionAPI"));
  ASSERT_NE(set_up, texts.end());
  const std::vector<std::string> before(texts.begin(), set_up);
  ASSERT_GE(before.size(), 4u);
  EXPECT_EQ(before[1], info("Entering KrelSubscriberMgr::Attach"));
  EXPECT_EQ(before[before.size() - 2], info("Leaving KrelSubscriberMgr::Attach"));
  EXPECT_EQ(before.back(), info("Leaving X_GetSubscriptionInfo"));

  const auto set_up_done =
      std::find(set_up, texts.end(), info("Leaving X_SetupSubscriptionAPI"));
  const auto ended = std::find(set_up, texts.end(), info("Entering X_EndSubscriptionAPI"));
  ASSERT_LT(set_up_done, ended);
  const std::vector<std::string> calls(set_up_done + 1, ended);
  const std::vector<std::string> check = {
      info("Entering X_CheckKrelSubscription"),
      info("Entering KrelSubscriberMgr::CheckAndValidateSubscription"),
      info("Leaving KrelSubscriberMgr::CheckAndValidateSubscription"),
      info("Leaving X_CheckKrelSubscription"),
  };
  std::vector<std::string> expected = {
      info("Entering X_UpdateSubscriptionKey"),
      info("Entering KrelSubscriberMgr::UpdateSubscriptionKey"),
      info("Leaving KrelSubscriberMgr::UpdateSubscriptionKey"),
      info("Leaving X_UpdateSubscriptionKey"),
  };
  expected.insert(expected.end(), check.begin(), check.end());
  expected.insert(expected.end(), check.begin(), check.end());
  for (const char* name : {"X_GetSubscriptionInfo", "X_GetSubscriptionInfoV2"}) {
    expected.push_back(info(std::string("Entering ") + name));
    expected.push_back(info(std::string("Leaving ") + name));
  }
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace krel
