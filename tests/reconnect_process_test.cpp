// Regaining a subscription by name (X_Reconnect) across processes: the
// take-over by a new process of what a killed one held (pairs, marks,
// wake-ups, queued values), an owner that replaced its image, several
// processes regaining one name at once, and the trace lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "diag/QvDebugLogger.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "region/region_check.h"
#include "subscriber/KrelSubscriber.h"
#include "subscriber/object_allocation.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/counting_factory.h"
#include "support/reconnect_support.h"
#include "support/subscription_fixture.h"

extern char** environ;

namespace krel {
namespace {

using test::ChildProcess;
using test::CountingFactory;
using test::DrainValues;
using test::FormatPairs;
using test::HandleOf;
using test::LeaveOrphan;
using test::Pair;
using test::ParsePairs;
using test::RegionBytes;
using test::RegionDifference;
using test::Say;
using test::ScopedFactory;
using test::SendLong;
using test::SlotOf;

// ---- child processes ----

// args: name, count, pair. A caching subscriber: says "handle N", waits for
// a wake-up, reads `count` values, says "read V1 V2 ...", and stays until
// it is killed.
KREL_CHILD_MAIN(CachingReader) {
  const int32_t handle =
      test::SubscribeTo(args.at(0).c_str(), ParsePairs(args, 2), {0}, 30, /*cache=*/1);
  Say("handle " + std::to_string(handle));
  if (handle <= 0) return 1;
  if (X_WaitForUpdate(handle, 10000) != 0) return 2;
  std::string read = "read";
  for (int i = 0; i < std::stoi(args.at(1)); ++i) {
    const test::CachedRead value = test::ReadCached(handle);
    if (value.result != 0) return 3;
    read += " " + std::to_string(value.value);
  }
  Say(read);
  for (;;) pause();
}

// Reconnects to `name` and says "handle N"; or says "failed R" and gives 0.
int32_t ReconnectSaying(const std::string& name) {
  int32_t handle = 0;
  const int32_t result = X_Reconnect(name.c_str(), &handle);
  if (result != 0) {
    Say("failed " + std::to_string(result));
    return 0;
  }
  Say("handle " + std::to_string(handle));
  return handle;
}

// args: name, rounds. Reconnects, says "handle N" (or "failed R"), then
// after each of `rounds` wake-ups says what changed; ends the subscription.
KREL_CHILD_MAIN(ReconnectWatch) {
  const int32_t handle = ReconnectSaying(args.at(0));
  if (handle == 0) return 1;
  for (int i = 0; i < std::stoi(args.at(1)); ++i) {
    const int32_t woken = X_WaitForUpdate(handle, 10000);
    if (woken != 0) {
      Say("wait " + std::to_string(woken));
      return 2;
    }
    Say(FormatPairs(test::Changed(handle)));
  }
  return X_Unsubscribe(handle) == 0 ? 0 : 3;
}

// args: name. Reconnects a caching subscription, says "handle N", reads
// every queued value ("values ..."), then waits for a wake-up and reads
// again; ends the subscription.
KREL_CHILD_MAIN(ReconnectDrain) {
  const int32_t handle = ReconnectSaying(args.at(0));
  if (handle == 0) return 1;
  Say("values " + DrainValues(handle));
  if (X_WaitForUpdate(handle, 10000) != 0) return 2;
  Say("values " + DrainValues(handle));
  return X_Unsubscribe(handle) == 0 ? 0 : 3;
}

// args: name. Subscribes, says "pid P handle H", then replaces its image by
// this test binary again (same process id, same executable), which
// reconnects in ReconnectAfterExec.
KREL_CHILD_MAIN(SubscribeThenExec) {
  const int32_t handle = test::SubscribeTo(args.at(0).c_str(), {{3, 3}}, {}, 30, 0);
  Say("pid " + std::to_string(getpid()) + " handle " + std::to_string(handle));
  if (handle <= 0) return 1;
  std::string self = "/proc/self/exe", mode = "--krel-child", entry = "ReconnectAfterExec";
  std::string name = args.at(0);
  char* argv[] = {self.data(), mode.data(), entry.data(), name.data(), nullptr};
  execve("/proc/self/exe", argv, environ);
  return 2;
}

// args: name. Says "pid P result R handle H" for X_Reconnect(name).
KREL_CHILD_MAIN(ReconnectAfterExec) {
  int32_t handle = -1;
  const int32_t result = X_Reconnect(args.at(0).c_str(), &handle);
  Say("pid " + std::to_string(getpid()) + " result " + std::to_string(result) + " handle " +
      std::to_string(handle));
  if (result == 0 && X_Unsubscribe(handle) != 0) return 1;
  return 0;
}

// args: name, start time (CLOCK_REALTIME ns). Waits for the start, tries to
// reconnect, says the result, and keeps what it got until every contender
// has tried.
KREL_CHILD_MAIN(ReconnectAt) {
  test::SpinUntil(std::stoll(args.at(1)));
  int32_t handle = 0;
  const int32_t result = X_Reconnect(args.at(0).c_str(), &handle);
  Say(std::to_string(result));
  usleep(600000);
  if (result == 0) X_Unsubscribe(handle);
  return 0;
}

// args: name of a subscription whose owner has ended. Reconnects to a name
// nobody holds, then to the name with the subscription object refused,
// then for real, then once more through the regained object; says each
// result.
KREL_CHILD_MAIN(ReconnectTraced) {
  int32_t handle = 0;
  std::vector<int32_t> results;
  results.push_back(X_Reconnect("nobody", &handle));
  RefuseSubscriberObjectForTesting(1);
  results.push_back(X_Reconnect(args.at(0).c_str(), &handle));
  RefuseSubscriberObjectForTesting(0);
  results.push_back(X_Reconnect(args.at(0).c_str(), &handle));
  KrelSubscriber* regained = KrelSubscriber::GetSubscriber(handle);
  int32_t again = 0;
  results.push_back(regained != nullptr ? static_cast<int32_t>(regained->Reconnect(again, handle - 1))
                                        : -1);
  for (int32_t r : results) Say(std::to_string(r));
  return X_Unsubscribe(handle) == 0 ? 0 : 1;
}

class ReconnectProcesses : public test::ReconnectFixture {};

// The bytes of the owner words a take-over rewrites, blanked, so that two
// images can be compared for everything else.
void BlankOwnerWords(std::vector<uint8_t>* image, int32_t handle) {
  const size_t slot = reinterpret_cast<uint8_t*>(SlotOf(handle)) - g_BaseAddress;
  auto blank = [&](size_t offset, size_t size) {
    std::memset(image->data() + slot + offset, 0, size);
  };
  blank(offsetof(KrelSubscriberStruct, LastReadTime), sizeof(double));
  blank(offsetof(KrelSubscriberStruct, ProcessId), sizeof(int32_t));
  blank(offsetof(KrelSubscriberStruct, WakeupEventHandle), sizeof(uint32_t));
  blank(offsetof(KrelSubscriberStruct, NeedToWakeUp), 1);
}

KrelSubscriberStruct CopyOfSlot(int32_t handle) {
  KrelSubscriberStruct copy;
  std::memcpy(&copy, SlotOf(handle), sizeof copy);
  return copy;
}

// ---- the take-over ----

// The owner is killed; a new process regains the subscription by name:
// the same handle, only the owner words rewritten (no pair claimed, linked
// or counted anew, name, time-out, state and cache setting kept), the
// marks set meanwhile collected first, records in the chain's order
// (newest pair first), and the server's next wake-up reaching the new
// process although the server had linked the old one's event.
TEST_F(ReconnectProcesses, AKilledOwnersSubscriptionIsRegainedWithItsPairsMarksAndWakeUps) {
  int32_t handle = 0;
  {
    ChildProcess owner("Holder", {"Plant-7", "0", "1:1", "2:1", "2:2"});
    handle = HandleOf(owner);
    ASSERT_GT(handle, 0);
    test::ReportChange(1, 1);
    test::ReportChange(2, 1);
    X_WakeUpSubscribers();
    // Records in the order of their first pair while the owner held them.
    ASSERT_EQ(owner.ReadLine(), "1:1 2:1");
    owner.Kill(SIGKILL);
    owner.Wait();
  }
  // Changes while nobody holds the subscription.
  test::ReportChange(2, 2);
  test::ReportChange(1, 1);
  ASSERT_EQ(SlotOf(handle)->NeedToWakeUp, 1);
  const double old_stamp = test::LastReadTimeOf(handle) - 1.0;  // a day earlier
  test::SetLastReadTime(handle, old_stamp);
  const KrelSubscriberStruct before = CopyOfSlot(handle);
  std::vector<uint8_t> region_before = RegionBytes();

  ChildProcess heir("ReconnectWatch", {"pLANT-7", "2"});
  ASSERT_EQ(HandleOf(heir), handle);
  {
    RegionLock lock;
    ASSERT_TRUE(lock.held());
    const KrelSubscriberStruct after = CopyOfSlot(handle);
    EXPECT_EQ(after.ProcessId, heir.pid());
    EXPECT_NE(after.WakeupEventHandle, 0u);
    EXPECT_NE(after.WakeupEventHandle, before.WakeupEventHandle);
    EXPECT_EQ(after.NeedToWakeUp, 0);
    EXPECT_GT(after.LastReadTime, old_stamp);
    EXPECT_STREQ(after.ExecutableName, before.ExecutableName);
    std::vector<uint8_t> region_after = RegionBytes();
    BlankOwnerWords(&region_before, handle);
    BlankOwnerWords(&region_after, handle);
    EXPECT_EQ(RegionDifference(region_before, region_after), "");
  }
  test::ReportChange(2, 1);
  X_WakeUpSubscribers();
  // Record 2 first: its newest pair is the chain's first.
  EXPECT_EQ(heir.ReadLine(), "2:1 2:2 1:1");
  test::ReportChange(1, 1);
  X_WakeUpSubscribers();
  EXPECT_EQ(heir.ReadLine(), "1:1");
  EXPECT_EQ(heir.Wait(), 0);
  // Its release gave everything back, the counts of the first owner's
  // claims included.
  const RegionCheckReport report = CheckRegion(TheManager().Region());
  EXPECT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(TheManager().Header()->TotalSubscribers, 0);
  EXPECT_EQ(TheManager().Header()->TotalRecordFieldPairs, 0);
  EXPECT_EQ(TheManager().Region().Record(1)->SubscriberCounter, 0);
  EXPECT_EQ(TheManager().Region().Record(2)->SubscriberCounter, 0);
}

// A process that replaced its image by exec keeps its id and its
// executable, but not the subscriptions of its earlier image: it regains
// them. (A check by process id and executable name refuses it, -2052.)
TEST_F(ReconnectProcesses, AnOwnerThatExecsItselfRegainsItsOwnSubscription) {
  ChildProcess owner("SubscribeThenExec", {"exec-self"});
  const std::string said = owner.ReadLine();
  const std::string after_exec = owner.ReadLine();
  ASSERT_EQ(owner.Wait(), 0);
  ASSERT_EQ(said.rfind("pid ", 0), 0u) << said;
  const std::string pid = said.substr(4, said.find(' ', 4) - 4);
  const std::string handle = said.substr(said.rfind(' ') + 1);
  EXPECT_EQ(after_exec, "pid " + pid + " result 0 handle " + handle);
  EXPECT_EQ(TheManager().Header()->TotalSubscribers, 0);
}

// Of processes reconnecting to one name at once exactly one succeeds; the
// others find the subscription held by its new, running owner.
TEST_F(ReconnectProcesses, OfProcessesRegainingOneNameAtOnceExactlyOneSucceeds) {
  constexpr int kContenders = 8;
  for (int round = 0; round < 5; ++round) {
    const std::string name = "contested" + std::to_string(round);
    ASSERT_GT(LeaveOrphan(name, {"4:4"}), 0);
    // A reconnect claims no slot: more contenders than slots.
    const test::ContestResult contest =
        test::Contest("ReconnectAt", name, kContenders, kNameUsedByActiveProcess);
    EXPECT_EQ(contest.succeeded, 1) << "round " << round;
    EXPECT_EQ(contest.refused, kContenders - 1) << "round " << round;
    EXPECT_EQ(TheManager().Header()->TotalSubscribers, 0) << "round " << round;
  }
}


// ---- the cache carries on ----

// The names of the files in `folder`.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.insert(entry.path().filename().string());
  }
  return names;
}

// A caching subscriber is killed with values queued that it had not read;
// more are reported while it is down; a new process reconnects and reads
// every one of them, in order, and then the values reported after the
// reconnect. The server writes them all through its one cache object for
// the slot, into the one queue named after the subscription.
TEST_F(ReconnectProcesses, QueuedValuesAreReadInOrderAfterTheSubscriberIsRestarted) {
  CountingFactory factory;
  ScopedFactory use(&factory);
  int32_t handle = 0;
  {
    ChildProcess reader("CachingReader", {"Feed-A", "2", "7:1"});
    handle = HandleOf(reader);
    ASSERT_GT(handle, 0);
    for (int32_t v = 1; v <= 5; ++v) SendLong(7, 1, v);
    X_WakeUpSubscribers();
    ASSERT_EQ(reader.ReadLine(), "read 1 2");
    reader.Kill(SIGKILL);
    reader.Wait();
  }
  for (int32_t v = 6; v <= 8; ++v) SendLong(7, 1, v);
  const std::set<std::string> queue_files = FilesIn(cache_dir());
  ASSERT_FALSE(queue_files.empty());
  ChildProcess heir("ReconnectDrain", {"Feed-A"});
  ASSERT_EQ(HandleOf(heir), handle);
  EXPECT_EQ(heir.ReadLine(), "values 3 4 5 6 7 8");
  SendLong(7, 1, 9);
  EXPECT_EQ(factory.writers(), 1) << "the server made its cache writer again";
  EXPECT_EQ(factory.queues(), 1);
  // Looked at while the heir waits: its release removes the files.
  EXPECT_EQ(FilesIn(cache_dir()), queue_files);
  X_WakeUpSubscribers();
  EXPECT_EQ(heir.ReadLine(), "values 9");
  EXPECT_EQ(heir.Wait(), 0);
}

// ---- trace lines ----

std::string ErrorLine(const std::string& text, int32_t code) {
  return text + ": " + QvDebugLogger::GetResultText(code);
}

// Every failed X_Reconnect closes with the Error-level line "X_Reconnect"
// carrying its code, just before the exit line, after the line of the
// failure's own place; a success writes none, and its lines show the
// subscription, record and field objects being rebuilt; a second take-over
// through an object that holds one already is refused with its own line.
TEST_F(ReconnectProcesses, EveryFailureEndsWithTheReconnectErrorLine) {
  ASSERT_GT(LeaveOrphan("traced", {"5:1", "5:2"}), 0);
  test::ChildTrace trace(/*information=*/true);
  ChildProcess child("ReconnectTraced", {"traced"});
  std::vector<int32_t> results;
  for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) {
    results.push_back(std::stoi(line));
  }
  ASSERT_EQ(child.Wait(), 0);
  ASSERT_EQ(results, (std::vector<int32_t>{kSubscriptionNameNotFound, kE_OUTOFMEMORY, 0,
                                           kAlreadyReconnected}));
  const std::string log = trace.LogOf(child.pid());
  const std::vector<std::string> texts = test::TraceTexts(log);
  const std::vector<std::vector<std::string>> calls = test::CallsOf(texts, "X_Reconnect");
  ASSERT_EQ(calls.size(), 3u) << log;
  auto contains = [](const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_GE(calls[i].size(), 3u);
    EXPECT_EQ(calls[i][calls[i].size() - 2], ErrorLine("X_Reconnect", results[i])) << log;
  }
  EXPECT_TRUE(contains(calls[1], ErrorLine("X_Reconnect failed to create subscriber for reconnect",
                                           kE_OUTOFMEMORY)))
      << log;
  for (const char* entered :
       {"Entering KrelSubscriber::Reconnect: S_OK",
        "Entering KrelSubscriber::ReconstructRecordFields: S_OK",
        "Entering KrelRecord::ReconstructField: S_OK",
        "Entering KrelField::ReconstructRecordArray: S_OK",
        "Leaving KrelSubscriber::Reconnect: S_OK"}) {
    EXPECT_TRUE(contains(calls[2], entered)) << entered << "\n" << log;
  }
  for (const std::string& text : calls[2]) {
    EXPECT_NE(text.rfind("X_Reconnect:", 0), 0u) << text;
  }
  EXPECT_TRUE(contains(texts, ErrorLine("KrelSubscriber::Reconnect - ", kAlreadyReconnected)))
      << log;
}

}  // namespace
}  // namespace krel
