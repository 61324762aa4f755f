// Server set-up, attach and end, across real processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "KrelSubAPI.h"
#include "api/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "region/SharedMemory.h"
#include "region/region_layout.h"
#include "support/child_process.h"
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

TEST_F(ManagerSetup, SegmentStillMappedByASubscriberBlocksANewServer) {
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

}  // namespace
}  // namespace krel
