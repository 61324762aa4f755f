// A process that ends normally while it still holds subscriptions (kept in
// the region for a reconnect) leaves no name of a shared object behind that
// nobody uses any more, and removes none that a peer still uses.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "support/child_process.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace krel {
namespace {

using test::ChildProcess;

constexpr uint32_t kSubscribers = 4;

// A process that ends holding a subscription keeps its subscription
// objects to the end on purpose (they must not empty a queue a reconnect
// will read), so a leak checker in the children would call them leaked and
// fail their exit status.
class ChildrenEndHolding {
  test::ScopedEnv no_leak_check_{"LSAN_OPTIONS", "detect_leaks=0"};
};
constexpr uint32_t kPairs = 8;

// args: name, mode. Subscribes to 5:5 and prints the handle; with mode
// "wait" then waits for one wake-up and prints its result. Ends normally on
// SIGTERM, without unsubscribing.
KREL_CHILD_MAIN(EndsHoldingASubscription) {
  const sigset_t term = test::BlockTerm();
  const int32_t handle = test::SubscribeTo(args.at(0).c_str(), {{5, 5}}, {}, 30, 0);
  test::Say("handle " + std::to_string(handle));
  if (args.at(1) == "wait") test::Say(std::to_string(X_WaitForUpdate(handle, 10000)));
  test::AwaitTerm(term);
  return 0;
}

// args: cache folder. Sets up, prints the result, and ends its server
// normally on SIGTERM.
KREL_CHILD_MAIN(ServerUntilTold) {
  const sigset_t term = test::BlockTerm();
  test::Say(std::to_string(X_SetupSubscriptionAPI(kSubscribers, kPairs, 30, 1024,
                                                  args.at(0).c_str())));
  test::AwaitTerm(term);
  X_EndSubscriptionAPI();
  return 0;
}

bool Holds(const std::vector<std::string>& names, const std::string& suffix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

void Started(ChildProcess& child) { ASSERT_EQ(child.ReadLine().rfind("handle ", 0), 0u); }

// The last process to use the events and the mutex objects is a
// subscriber that ends holding its subscription, after its server ended.
TEST(ExitNames, TheLastUserEndingWithASubscriptionLeavesNoName) {
  ChildrenEndHolding children;
  test::ScopedIpcPrefix prefix;
  test::ScopedTempDir cache;
  ChildProcess server("ServerUntilTold", {cache.path()});
  ASSERT_EQ(server.ReadLine(), "0");
  ChildProcess subscriber("EndsHoldingASubscription", {"last", "hold"});
  Started(subscriber);
  server.Kill(SIGTERM);
  ASSERT_EQ(server.Wait(), 0);
  subscriber.Kill(SIGTERM);
  ASSERT_EQ(subscriber.Wait(), 0);
  const std::vector<std::string> left = prefix.Leftovers();
  EXPECT_TRUE(left.empty()) << "left: " << left.front();
}

// A peer that still uses them keeps them: the subscriber that stays is
// still woken through its event after the other one ended.
TEST(ExitNames, APeerStillUsingTheObjectsKeepsThem) {
  ChildrenEndHolding children;
  test::ScopedIpcPrefix prefix;
  test::ScopedTempDir cache;
  ASSERT_EQ(X_SetupSubscriptionAPI(kSubscribers, kPairs, 30, 1024, cache.path().c_str()), 0);
  ChildProcess leaving("EndsHoldingASubscription", {"leaving", "hold"});
  Started(leaving);
  ChildProcess staying("EndsHoldingASubscription", {"staying", "wait"});
  Started(staying);
  leaving.Kill(SIGTERM);
  ASSERT_EQ(leaving.Wait(), 0);
  EXPECT_TRUE(Holds(prefix.Leftovers(), "KRELIUM_SUBSCRIPTION_EVENTS"));
  EXPECT_TRUE(Holds(prefix.Leftovers(), "KRELIUM_SUBSCRIPTION_MUTEX"));
  test::ReportChange(5, 5);
  X_WakeUpSubscribers();
  EXPECT_EQ(staying.ReadLine(), "0");
  staying.Kill(SIGTERM);
  ASSERT_EQ(staying.Wait(), 0);
  X_EndSubscriptionAPI();
  const std::vector<std::string> left = prefix.Leftovers();
  EXPECT_TRUE(left.empty()) << "left: " << left.front();
}

}  // namespace
}  // namespace krel
