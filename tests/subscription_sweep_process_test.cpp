// Subscriber processes meeting the server's sweep: those that collect or
// read their cache are kept, one that only waits is removed and learns of
// it on its next call, one whose process ended goes once its time-out has
// passed, and a swept queue's files go with it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "subscriber/KrelSubscriber.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/subscription_fixture.h"
#include "support/sweep_support.h"

namespace krel {
namespace {

using test::CachedRead;
using test::ChildProcess;
using test::Eventually;
using test::ExpectRegionSound;
using test::ExpectSwept;
using test::FolderEntries;
using test::HandleOf;
using test::IsSlotLost;
using test::OpenFilesIn;
using test::QueueFilesOf;
using test::ReadCached;
using test::SendLong;
using test::SetStamp;
using test::SlotOfHandle;
using test::StampOf;
using test::SubscribeTo;
using test::kMinutesPerDay;

class Sweep : public test::ServerFixture {};

volatile sig_atomic_t g_stop = 0;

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

// args: name. Subscribes to 5:5 with a cache, says "handle N", and on
// SIGUSR1 reads one cached value: "read V", or "result C" for a failure or
// for no value within two seconds.
KREL_CHILD_MAIN(ReadOnceWhenTold) {
  test::BlockSignals({SIGUSR1});
  const int32_t handle = SubscribeTo(args.at(0).c_str(), {{5, 5}}, {}, 0, 1);
  std::printf("handle %d\n", handle);
  std::fflush(stdout);
  if (handle <= 0) return 1;
  test::AwaitSignal(SIGUSR1);
  CachedRead read;
  Eventually([&] {
    read = ReadCached(handle);
    return read.result != kNoCachedData;
  });
  if (read.result == 0) {
    std::printf("read %d\n", read.value);
  } else {
    std::printf("result %d\n", read.result);
  }
  std::fflush(stdout);
  return X_Unsubscribe(handle) == 0 ? 0 : 1;
}

// A cached read already past its handle check when the sweep removes its
// subscription, and a new subscription of the same name (in another
// process) takes the name's files: the late read must not follow the name
// to the new files and take the new subscription's value. It learns that
// its slot is gone, and the value stays for its owner.
TEST_F(Sweep, ALateCachedReadNeverTakesAValueOfTheNamesNextSubscription) {
  constexpr const char* kName = "late-reader";
  const int32_t swept = SubscribeTo(kName, {{5, 5}}, {}, 1, 1);
  ASSERT_GT(swept, 0);
  SendLong(5, 5, 1);
  ASSERT_EQ(ReadCached(swept).value, 1);
  // The object as its call holds it once past the handle check.
  KrelSubscriber* late = KrelSubscriber::GetSubscriber(swept);
  ASSERT_NE(late, nullptr);
  SetStamp(swept - 1, GetCurrentDateTime() - 2 / kMinutesPerDay);
  X_CleanupSubscribers();
  ChildProcess next("ReadOnceWhenTold", {kName});
  ASSERT_GT(HandleOf(next), 0);
  SendLong(5, 5, 2);

  int32_t record = 0, field = 0;
  int16_t type = 0, size = 0, quality = 0, aux_word = 0;
  _XUSTS stamp{}, aux_stamp{};
  void* value = nullptr;
  const auto result = static_cast<int32_t>(late->ReadFromCache(
      record, field, stamp, type, &value, size, quality, aux_word, aux_stamp));
  EXPECT_TRUE(IsSlotLost(result)) << result;
  EXPECT_EQ(value, nullptr) << "the late read took a value";
  next.Kill(SIGUSR1);
  EXPECT_EQ(next.ReadLine(), "read 2") << "the new subscription lost its value";
  EXPECT_EQ(next.Wait(), 0);
}

// A caching subscription that stopped reading is swept with its queue
// files, though its process still has them open; a new subscription of
// the same name starts with an empty queue and gets its own values.
TEST_F(Sweep, ASweptQueueIsRemovedAndItsNameStartsAfresh) {
  constexpr const char* kName = "swept-cache";
  ChildProcess idler("KeepCalling", {kName, "cached-idle"});
  const int32_t h = HandleOf(idler);
  ASSERT_GT(h, 0);
  for (int32_t value : {1, 2, 3}) SendLong(5, 5, value);
  EXPECT_EQ(idler.ReadLine(), "read 1");
  ASSERT_EQ(QueueFilesOf(cache_dir(), kName).size(), 3u);
  ASSERT_FALSE(OpenFilesIn(cache_dir()).empty()) << "the server's writer has the queue open";
  SetStamp(h - 1, GetCurrentDateTime() - 2 / kMinutesPerDay);

  X_CleanupSubscribers();

  ExpectSwept(h - 1);
  EXPECT_EQ(QueueFilesOf(cache_dir(), kName), std::vector<std::string>{});
  // Nor does the server keep the removed files open (and their space
  // taken) once its closer has closed what it let go of.
  TheManager().AwaitClosedCaches();
  EXPECT_EQ(OpenFilesIn(cache_dir()), std::vector<std::string>{});
  EXPECT_EQ(idler.ReadLine(), "lost -2034 then -2022");
  EXPECT_EQ(idler.Wait(), 0);
  const int32_t fresh = SubscribeTo(kName, {{5, 5}}, {}, 0, 1);
  ASSERT_GT(fresh, 0);
  EXPECT_EQ(ReadCached(fresh).result, kNoCachedData) << "a value of the swept subscription";
  SendLong(5, 5, 4);
  const CachedRead read = ReadCached(fresh);
  EXPECT_EQ(read.result, 0);
  EXPECT_EQ(read.value, 4);
  EXPECT_EQ(ReadCached(fresh).result, kNoCachedData);
  EXPECT_EQ(X_Unsubscribe(fresh), 0);
  EXPECT_EQ(FolderEntries(cache_dir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace krel
