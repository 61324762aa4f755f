// Server set-up, attach and end, across real processes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "region/SharedMemory.h"
#include "region/region_layout.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace krel {
namespace {

using test::ChildProcess;
using test::RunChild;
using test::ScopedIpcPrefix;

const KrelSubscriptionHeader* Header() {
  return reinterpret_cast<const KrelSubscriptionHeader*>(g_BaseAddress);
}

std::string Describe(const KrelSubscriptionHeader* h) {
  char line[512];
  std::snprintf(line, sizeof line, "%u %u %u %u %u %u %u %d %u %u %u %s", h->TotalReservedMem,
                h->SubscriberBitsMapPtr, h->SubscriberListPointer, h->FieldBitsMapPointer,
                h->FieldListPointer, h->MaxSubscribers, h->MaxRecordFieldPairs,
                h->Key.Microseconds, h->StopQueuingFileSize, h->CachedFileSize, h->Timeout,
                h->CachedLocation);
  return line;
}

// Attaches the way every non-server process does and prints the header.
KREL_CHILD_MAIN(AttachAndDescribe) {
  (void)args;
  KrelSubscriberMgr& manager = TheManager();
  const uint32_t result = manager.Attach();
  if (result != 0) {
    std::printf("attach %d\n", static_cast<int32_t>(result));
    return 1;
  }
  std::printf("%s\n", Describe(Header()).c_str());
  return 0;
}

// Returns the attach result as exit status text.
KREL_CHILD_MAIN(AttachResult) {
  (void)args;
  std::printf("%d\n", static_cast<int32_t>(TheManager().Attach()));
  return 0;
}

// Sets a region up and prints its result.
KREL_CHILD_MAIN(SetupResult) {
  (void)args;
  std::printf("%d\n", X_SetupSubscriptionAPI(4, 4, 30, 1024, "/tmp/krel-cache"));
  return 0;
}

// Sets a region up, says so, and waits to be killed.
KREL_CHILD_MAIN(SetupAndHang) {
  (void)args;
  const int32_t result = X_SetupSubscriptionAPI(4, 4, 30, 1024, "/tmp/krel-cache");
  std::printf("%d\n", result);
  std::fflush(stdout);
  for (;;) pause();
}

// Attaches, says so, and waits to be killed.
KREL_CHILD_MAIN(AttachAndHang) {
  (void)args;
  std::printf("%d\n", static_cast<int32_t>(TheManager().Attach()));
  std::fflush(stdout);
  for (;;) pause();
}

// A historian server for the restart tests. args: cache folder, S, P,
// first value, count. Sets up, prints the result, reports `count` values
// of record 7 field 1 from `first` on, wakes, says "reported", and ends
// when told (SIGTERM) or is killed.
KREL_CHILD_MAIN(ReportingServer) {
  const sigset_t term = test::BlockTerm();
  const int32_t result =
      X_SetupSubscriptionAPI(static_cast<uint32_t>(std::stoul(args.at(1))),
                             static_cast<uint32_t>(std::stoul(args.at(2))), 30, 1024,
                             args.at(0).c_str());
  std::printf("%d\n", result);
  std::fflush(stdout);
  if (result != 0) return 0;
  const int32_t first = std::stoi(args.at(3));
  for (int32_t v = first; v < first + std::stoi(args.at(4)); ++v) {
    struct {
      int32_t value;
      int16_t aux_word, quality;
      _XUSTS aux_stamp;
    } block{v, 0, 0, _XUSTS{0, 0}};
    X_ProcessSubscriptionData(_IDANDFT{7, 1}, -19, &block, _XUSTS{1, v});
  }
  X_WakeUpSubscribers();
  std::printf("reported\n");
  std::fflush(stdout);
  test::AwaitTerm(term);
  X_EndSubscriptionAPI();
  return 0;
}

// Sets up a server and makes each call a server makes per change once,
// on a record nobody holds.
KREL_CHILD_MAIN(PerChangeCalls) {
  const int32_t result = X_SetupSubscriptionAPI(4, 8, 30, 1024, args.at(0).c_str());
  std::printf("%d\n", result);
  if (result != 0) return 1;
  const int32_t held = X_IsSubscribed(7, 1, 0);
  int32_t value = 5;
  const int32_t processed = X_ProcessSubscriptionData(_IDANDFT{7, 1}, -19, &value, _XUSTS{1, 2});
  X_WakeUpSubscribers();
  std::printf("%d %d\n", held, processed);
  X_EndSubscriptionAPI();
  return 0;
}

// Attaches, says so, and ends when told (SIGTERM).
KREL_CHILD_MAIN(AttachUntilTold) {
  (void)args;
  const sigset_t term = test::BlockTerm();
  std::printf("%d\n", static_cast<int32_t>(TheManager().Attach()));
  std::fflush(stdout);
  test::AwaitTerm(term);
  X_EndSubscriptionAPI();
  return 0;
}

// A caching subscriber of record 7 field 1 that outlives its server. Says
// "subscribed", then waits for wake-ups and reads every queued value,
// printing "value V" for each, until it has read args[0] values.
KREL_CHILD_MAIN(SurvivingSubscriber) {
  _IDANDFT pair{7, 1};
  int16_t mask = 0;
  int32_t pair_result = 0, handle = 0;
  if (X_Subscribe(&pair, 1, 0, &mask, 1, &pair_result, "survivor", 0, &handle) != 0) return 1;
  std::printf("subscribed\n");
  std::fflush(stdout);
  const int wanted = std::stoi(args.at(0));
  for (int read = 0; read < wanted;) {
    const int32_t woken = X_WaitForUpdate(handle, 20000);
    if (woken != 0) {
      std::printf("wait %d\n", woken);
      return 1;
    }
    _IDANDFT* pairs = nullptr;
    int16_t* codes = nullptr;
    int32_t count = 0;
    if (X_GetChangedFields(handle, &pairs, &count, &codes) == 0 && count > 0) {
      X_FreeDataBuffer(handle, pairs);
      X_FreeDataBuffer(handle, codes);
    }
    for (test::CachedRead value = test::ReadCached(handle); value.result == 0;
         value = test::ReadCached(handle)) {
      test::Say("value " + std::to_string(value.value));
      ++read;
    }
  }
  return X_Unsubscribe(handle) == 0 ? 0 : 1;
}

// Sets up as user args[0] (a uid; this process must be root to become
// it), prints the result, and ends.
KREL_CHILD_MAIN(SetupAsUser) {
  const auto uid = static_cast<uid_t>(std::stoul(args.at(0)));
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 1;
  const int32_t result = X_SetupSubscriptionAPI(4, 4, 30, 1024, "/tmp/krel-cache");
  std::printf("%d\n", result);
  std::fflush(stdout);
  X_EndSubscriptionAPI();
  return 0;
}

class ManagerSetup : public ::testing::Test {
 protected:
  void TearDown() override { X_EndSubscriptionAPI(); }
  ScopedIpcPrefix prefix_;
};

TEST_F(ManagerSetup, SecondProcessReadsTheLayoutTheServerWrote) {
  ASSERT_EQ(X_SetupSubscriptionAPI(100, 1000, 30, 0, "/var/tmp/krel"), 0);
  ASSERT_TRUE(TheManager().IsAttached());
  ChildProcess child("AttachAndDescribe");
  const std::string seen = child.ReadLine();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(seen,
            "19611672 16777552 16777568 16799168 16811672 100 1000 1 2097152 1024 30 "
            "/var/tmp/krel");
  EXPECT_EQ(seen, Describe(Header()));
}

TEST_F(ManagerSetup, V2StoresTheStopQueuingSize) {
  ASSERT_EQ(X_SetupSubscriptionAPIV2(2, 3, 5, 4096, "/x", 7777), 0);
  EXPECT_EQ(Header()->StopQueuingFileSize, 7777u);
  EXPECT_EQ(Header()->CachedFileSize, 4096u);
  EXPECT_EQ(Header()->Key.Seconds, 0);
  EXPECT_EQ(Header()->Key.Microseconds & 1, 1);
}

TEST_F(ManagerSetup, SecondSetupInTheSameProcessIsRefused) {
  ASSERT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, "/x"), 0);
  const uint8_t* first_view = g_BaseAddress;
  EXPECT_EQ(X_SetupSubscriptionAPI(8, 8, 30, 1024, "/y"), kRegionAlreadyInitialized);
  EXPECT_EQ(g_BaseAddress, first_view);
  EXPECT_EQ(Header()->MaxSubscribers, 4u);
}

TEST_F(ManagerSetup, SetupWhileAnotherServerLivesIsRefused) {
  ASSERT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, "/x"), 0);
  ChildProcess child("SetupResult");
  EXPECT_EQ(child.ReadLine(), std::to_string(kRegionCreatedByOtherProcess));
  EXPECT_EQ(child.Wait(), 0);
  // The refused server left the region as it was.
  EXPECT_EQ(Header()->MaxSubscribers, 4u);
}

TEST_F(ManagerSetup, AttachBeforeAnyServerFailsWithFileNotFound) {
  ChildProcess child("AttachResult");
  EXPECT_EQ(child.ReadLine(), "2");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(prefix_.Leftovers().empty());
}

TEST_F(ManagerSetup, ServerKilledLeavesAStaleSegmentThatIsReplaced) {
  {
    ChildProcess server("SetupAndHang");
    ASSERT_EQ(server.ReadLine(), "0");
    server.Kill(SIGKILL);
    server.Wait();
  }
  // Nobody maps it any more: attaching treats it as missing...
  {
    ChildProcess child("AttachResult");
    EXPECT_EQ(child.ReadLine(), "2");
    child.Wait();
  }
  // ...and a new server replaces it.
  EXPECT_EQ(X_SetupSubscriptionAPI(6, 2, 30, 1024, "/x"), 0);
  ChildProcess child("AttachAndDescribe");
  const std::string seen = child.ReadLine();
  child.Wait();
  EXPECT_EQ(seen, Describe(Header()));
  EXPECT_EQ(Header()->MaxSubscribers, 6u);
}

// The old server's limits had the cache folder /tmp/krel-cache: a server
// asking for another folder may not carry its region on.
TEST_F(ManagerSetup, SegmentStillMappedByASubscriberBlocksANewServerWithAnotherCacheFolder) {
  ChildProcess server("SetupAndHang");
  ASSERT_EQ(server.ReadLine(), "0");
  ChildProcess subscriber("AttachAndHang");
  ASSERT_EQ(subscriber.ReadLine(), "0");
  server.Kill(SIGKILL);
  server.Wait();
  // The old server's segment lives on while the subscriber maps it.
  EXPECT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, "/x"), kRegionCreatedByOtherProcess);
  EXPECT_FALSE(TheManager().IsAttached());
  subscriber.Kill(SIGKILL);
  subscriber.Wait();
  EXPECT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, "/x"), 0);
}

TEST_F(ManagerSetup, LimitsWhoseRegionDoesNotFitAreRefusedAndNothingIsCreated) {
  EXPECT_EQ(X_SetupSubscriptionAPI(100000, 100000, 30, 1024, "/x"), kCreateFileMappingFailed);
  EXPECT_EQ(X_SetupSubscriptionAPI(0xFFFFFFFFu, 2, 30, 1024, "/x"), kCreateFileMappingFailed);
  EXPECT_FALSE(TheManager().IsAttached());
  EXPECT_EQ(g_BaseAddress, nullptr);
  EXPECT_TRUE(prefix_.Leftovers().empty());
}

TEST_F(ManagerSetup, CacheLocationThatDoesNotFitIsRefused) {
  const std::string too_long(260, 'c');
  EXPECT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, too_long.c_str()), kE_INVALIDARG);
  EXPECT_EQ(g_BaseAddress, nullptr);
  const std::string longest(259, 'c');
  ASSERT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, longest.c_str()), 0);
  EXPECT_EQ(std::string(Header()->CachedLocation), longest);
}

// A location that does not end within the 260 bytes set-up can store is
// refused without reading past them: here the page after them is not
// readable at all.
TEST_F(ManagerSetup, CacheLocationIsReadWithABound) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto* pages = static_cast<char*>(
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(::mprotect(pages + page, page, PROT_NONE), 0);
  char* unterminated = pages + page - kCachedLocationSize;
  std::memset(unterminated, 'c', kCachedLocationSize);
  EXPECT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, unterminated), kE_INVALIDARG);
  EXPECT_EQ(g_BaseAddress, nullptr);
  // The longest that fits, its terminator the page's last byte.
  pages[page - 1] = '\0';
  ASSERT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, unterminated), 0);
  EXPECT_EQ(std::string(Header()->CachedLocation), std::string(kCachedLocationSize - 1, 'c'));
  ::munmap(pages, 2 * page);
}

// Each queue's ring has CachedFileSize x 1024 bytes, a 32-bit signed size:
// a size past that is refused at set-up, never accepted and wrapped.
TEST_F(ManagerSetup, CacheFileSizeWhoseBytesDoNotFitIsRefused) {
  const uint32_t refused[] = {2097152, 4194304, 0xFFFFFFFFu};
  for (uint32_t size : refused) {
    EXPECT_EQ(X_SetupSubscriptionAPI(4, 4, 30, size, "/x"), kE_INVALIDARG) << size;
    EXPECT_EQ(g_BaseAddress, nullptr) << size;
  }
  EXPECT_TRUE(prefix_.Leftovers().empty());
  ASSERT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 2097151, "/x"), 0);
  EXPECT_EQ(Header()->CachedFileSize, 2097151u);
}

// A group that does not exist is told in words, not as a bare number.
TEST_F(ManagerSetup, UnknownSubscriptionGroupIsToldByName) {
  test::ScopedEnv env("KREL_SUBSCRIPTION_GROUP", "krel-no-such-group");
  const int32_t result = X_SetupSubscriptionAPI(4, 4, 30, 1024, "/x");
  EXPECT_EQ(result, 1319);
  char text[256];
  LookupSubscriptionError(result, text, sizeof text);
  EXPECT_STREQ(text, "The group named by KREL_SUBSCRIPTION_GROUP does not exist");
  EXPECT_EQ(g_BaseAddress, nullptr);
  EXPECT_TRUE(prefix_.Leftovers().empty());
}

TEST_F(ManagerSetup, GroupFolderThatDoesNotFitIsRefused) {
  const std::string folder(250, 'g');
  test::ScopedEnv env("TALVEN_GROUP_FOLDER_NAME", folder.c_str());
  EXPECT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, nullptr), kE_INVALIDARG);
  EXPECT_EQ(g_BaseAddress, nullptr);
}

TEST_F(ManagerSetup, EndReleasesTheRegionAndAllowsANewSetup) {
  ASSERT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, "/x"), 0);
  X_EndSubscriptionAPI();
  EXPECT_FALSE(TheManager().IsAttached());
  EXPECT_EQ(g_BaseAddress, nullptr);
  EXPECT_FALSE(TheManager().Segment().IsCreated());
  EXPECT_TRUE(prefix_.Leftovers().empty());
  // An end without a region does nothing.
  X_EndSubscriptionAPI();
  ASSERT_EQ(X_SetupSubscriptionAPI(5, 4, 30, 1024, "/x"), 0);
  EXPECT_EQ(Header()->MaxSubscribers, 5u);
}

// The historian restarts, its clients stay up: a server killed with
// subscribers attached is followed by a new one with the same limits, which
// carries the region on. The survivor is woken by the new server without
// doing anything, and reads every cached value, the old server's and the
// new one's, in order.
TEST_F(ManagerSetup, ARestartedServerCarriesOnTheRegionItsSubscribersKept) {
  test::ScopedTempDir cache;
  ChildProcess first("ReportingServer", {cache.path(), "4", "8", "1", "0"});
  ASSERT_EQ(first.ReadLine(), "0");
  ChildProcess survivor("SurvivingSubscriber", {"6"});
  ASSERT_EQ(survivor.ReadLine(), "subscribed");
  first.Kill(SIGKILL);
  first.Wait();
  // Restarted: carries on, reports three values, and is killed in turn.
  ChildProcess second("ReportingServer", {cache.path(), "4", "8", "1", "3"});
  ASSERT_EQ(second.ReadLine(), "0") << "a set-up with the same limits was refused";
  ASSERT_EQ(second.ReadLine(), "reported");
  second.Kill(SIGKILL);
  second.Wait();
  ChildProcess third("ReportingServer", {cache.path(), "4", "8", "4", "3"});
  ASSERT_EQ(third.ReadLine(), "0");
  ASSERT_EQ(third.ReadLine(), "reported");
  std::vector<std::string> values;
  for (int i = 0; i < 6; ++i) values.push_back(survivor.ReadLine());
  EXPECT_EQ(values, (std::vector<std::string>{"value 1", "value 2", "value 3", "value 4",
                                              "value 5", "value 6"}));
  EXPECT_EQ(survivor.Wait(), 0);
  third.Kill(SIGTERM);
  EXPECT_EQ(third.Wait(), 0);
}

// Only a region of the same limits is carried on; other limits, like a
// live server, still get -2060, with a trace line that says why.
TEST_F(ManagerSetup, ARegionOfOtherLimitsIsNotCarriedOn) {
  test::ScopedTempDir cache;
  test::ChildTrace trace;
  ChildProcess old_server("ReportingServer", {cache.path(), "4", "8", "1", "1"});
  ASSERT_EQ(old_server.ReadLine(), "0");
  ChildProcess subscriber("AttachUntilTold");
  ASSERT_EQ(subscriber.ReadLine(), "0");
  // A live server: refused.
  ChildProcess second("ReportingServer", {cache.path(), "4", "8", "1", "1"});
  EXPECT_EQ(second.ReadLine(), std::to_string(kRegionCreatedByOtherProcess));
  second.Wait();
  old_server.Kill(SIGKILL);
  old_server.Wait();
  ChildProcess other_limits("ReportingServer", {cache.path(), "5", "8", "1", "1"});
  EXPECT_EQ(other_limits.ReadLine(), std::to_string(kRegionCreatedByOtherProcess));
  EXPECT_EQ(other_limits.Wait(), 0);
  const std::string log = trace.LogOf(other_limits.pid());
  EXPECT_NE(log.find("a region left by a server that is gone has another MaxSubscribers"),
            std::string::npos)
      << log;
  subscriber.Kill(SIGTERM);
  EXPECT_EQ(subscriber.Wait(), 0);
}

// The calls a server makes per change test once per call whether their
// lines are due; with the Information level on, each still writes its
// own lines and those of the manager's method inside it, in order, and
// with it off, none.
TEST_F(ManagerSetup, PerChangeCallsTraceTheirLinesWhenTheLevelIsOn) {
  test::ScopedTempDir cache;
  const std::vector<std::string> processed{
      "Entering X_ProcessSubscriptionData: S_OK",
      "Entering KrelSubscriberMgr::ProcessUpdate: S_OK",
      "Leaving KrelSubscriberMgr::ProcessUpdate: S_OK",
      "Leaving X_ProcessSubscriptionData: S_OK"};
  const std::vector<std::string> held{"Entering X_IsSubscribed: S_OK",
                                      "Entering KrelSubscriberMgr::IsSubscribed: S_OK",
                                      "Leaving KrelSubscriberMgr::IsSubscribed: S_OK",
                                      "Leaving X_IsSubscribed: S_OK"};
  for (const bool information : {true, false}) {
    SCOPED_TRACE(information ? "Information on" : "Information off");
    test::ChildTrace trace(information);
    ChildProcess server("PerChangeCalls", {cache.path()});
    EXPECT_EQ(server.ReadLine(), "0");
    EXPECT_EQ(server.ReadLine(), "0 0");
    ASSERT_EQ(server.Wait(), 0);
    const std::vector<std::string> texts = test::TraceTexts(trace.LogOf(server.pid()));
    using Calls = std::vector<std::vector<std::string>>;
    EXPECT_EQ(test::CallsOf(texts, "X_IsSubscribed"), information ? Calls{held} : Calls{});
    EXPECT_EQ(test::CallsOf(texts, "X_ProcessSubscriptionData"),
              information ? Calls{processed} : Calls{});
    EXPECT_EQ(test::CallsOf(texts, "X_WakeUpSubscribers").size(), information ? 1u : 0u);
  }
}

// /dev/shm is sticky: a user may not remove another user's stale objects.
// A server of another user, killed, leaves such objects; the next server
// takes them over instead of being refused the names for good.
TEST_F(ManagerSetup, StaleObjectsOfAnotherUserAreTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a second user";
  {
    ChildProcess server("SetupAndHang");
    ASSERT_EQ(server.ReadLine(), "0");
    server.Kill(SIGKILL);
    server.Wait();
  }
  ASSERT_FALSE(prefix_.Leftovers().empty()) << "the killed server left nothing to take over";
  ChildProcess other_user("SetupAsUser", {"65534"});
  EXPECT_EQ(other_user.ReadLine(), "0");
  EXPECT_EQ(other_user.Wait(), 0);
  // What that user could not remove, the next user (root here) can.
  ASSERT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, "/tmp/krel-cache"), 0);
  X_EndSubscriptionAPI();
  EXPECT_TRUE(prefix_.Leftovers().empty());
}

// The name check reads the slots in use and takes a free slot for the
// empty name it holds: names in any bitmap word collide, case aside, and
// a name freed by its subscription is free again.
TEST_F(ManagerSetup, NamesCollideInEverySlotAndAreFreeAgainOnceReleased) {
  ASSERT_EQ(X_SetupSubscriptionAPI(70, 1, 30, 1024, "/tmp/krel-names"), 0);
  std::vector<int32_t> handles;
  for (int i = 0; i < 70; ++i) {
    _IDANDFT pair{1, 1};
    int16_t mask = 0;
    int32_t result = 0, handle = 0;
    const std::string name = "Name" + std::to_string(i);
    ASSERT_EQ(X_Subscribe(&pair, 0, 0, &mask, 0, &result, name.c_str(), 0, &handle), 0) << i;
    handles.push_back(handle);
  }
  auto check = [](const char* name) { return static_cast<int32_t>(TheManager().IsNameUsed(name)); };
  EXPECT_EQ(check("name0"), kSubscriptionNameExists);
  EXPECT_EQ(check("NAME35"), kSubscriptionNameExists) << "a slot of the second bitmap word";
  EXPECT_EQ(check("name69"), kSubscriptionNameExists) << "the last slot";
  EXPECT_EQ(check("name70"), kOk);
  EXPECT_EQ(check(""), kOk) << "every slot holds a name: none is empty";
  ASSERT_EQ(X_Unsubscribe(handles[35]), 0);
  EXPECT_EQ(check("name35"), kOk);
  EXPECT_EQ(check(""), kSubscriptionNameExists) << "a free slot's name is empty";
  for (size_t i = 0; i < handles.size(); ++i) {
    if (i != 35) {
      EXPECT_EQ(X_Unsubscribe(handles[i]), 0);
    }
  }
}

}  // namespace
}  // namespace krel
