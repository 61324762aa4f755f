// SharedMemory: creating and opening the segment, the process's one view,
// the global mutex, and the page-commit filter, across real processes.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/result_codes.h"
#include "diag/QvDebugLogger.h"
#include "platform/win_errors.h"
#include "region/SharedMemory.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/test_env.h"

namespace krel {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::Say;
using test::ScopedEnv;
using test::ScopedIpcPrefix;

constexpr char kSegment[] = "Global\\KRELIUM_SUBSCRIPTION";
// A small segment: the region size does not matter to these tests.
constexpr uint32_t kSmallRegion = 5 * 4096;

uint32_t Code(int32_t code) { return static_cast<uint32_t>(code); }

std::string Entry(const char* name) {
  return std::string("/dev/shm/") + std::getenv("KREL_IPC_PREFIX") + name;
}
std::string SegmentEntry() { return Entry("KRELIUM_SUBSCRIPTION"); }
std::string MutexEntry() { return Entry("KRELIUM_SUBSCRIPTION_MUTEX"); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// How many mappings of this process show the file at `path`.
int MappingsOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    if (inode == st.st_ino) ++count;
  }
  return count;
}

siginfo_t Fault(int signo, const void* address) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = signo;
  info.si_addr = const_cast<void*>(address);
  return info;
}

// Creates the segment, writes its pid into the first word, prints the
// result, and serves until SIGTERM.
KREL_CHILD_MAIN(ServeSegment) {
  (void)args;
  const sigset_t term = test::BlockTerm();
  SharedMemory segment;
  const uint32_t result = segment.Initialize(kSmallRegion, kSegment);
  if (result == 0) *reinterpret_cast<uint32_t*>(g_BaseAddress) = static_cast<uint32_t>(getpid());
  Say(std::to_string(static_cast<int32_t>(result)));
  test::AwaitTerm(term);
  segment.Uninitialize();
  return 0;
}

// Opens the segment and, by argument: "lock" takes the mutex; "lock-close"
// takes it and then uninitialises, closing its handles with the mutex still
// held; "view-only" closes the mapping handle and keeps only the view.
// Prints the result, then holds on until SIGTERM.
KREL_CHILD_MAIN(AttachSegment) {
  const sigset_t term = test::BlockTerm();
  const std::string mode = args.empty() ? "" : args[0];
  auto* segment = new SharedMemory;
  uint32_t result = segment->Initialize(kSegment);
  if (result == 0 && (mode == "lock" || mode == "lock-close")) result = segment->LockWithTimeout(5000);
  if (mode == "lock-close") segment->Uninitialize();
  if (mode == "view-only") {
    delete segment;  // closes the handles, leaves the view
    segment = nullptr;
  }
  Say(std::to_string(static_cast<int32_t>(result)));
  test::AwaitTerm(term);
  if (segment == nullptr) segment = new SharedMemory;
  segment->Unlock();
  segment->Uninitialize();
  delete segment;
  return 0;
}

class SharedMemoryTest : public ::testing::Test {
 protected:
  // The view is process-wide: drop it whatever the test left.
  void TearDown() override { SharedMemory().Uninitialize(); }

  ScopedIpcPrefix prefix_;
};

TEST_F(SharedMemoryTest, CreateRoundsTheSizeAndCommitsEveryPage) {
  if (SharedMemory().m_pageSize != 4096) GTEST_SKIP() << "sizes below assume 4096-byte pages";
  struct Case {
    uint32_t region;
    uint32_t segment;  // down to a page, plus two pages
  };
  const Case cases[] = {
      {0, 8192}, {4095, 8192}, {4096, 12288}, {4097, 12288}, {19611672, 19619840},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    SharedMemory segment;
    ASSERT_EQ(segment.Initialize(c.region, kSegment), 0u);
    EXPECT_TRUE(segment.IsCreated());
    EXPECT_NE(g_BaseAddress, nullptr);
    EXPECT_EQ(segment.GetSize(), c.segment);
    EXPECT_EQ(SharedMemory::MappedSize(), c.segment);
    struct stat st;
    ASSERT_EQ(::stat(SegmentEntry().c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.segment);
    // Every page is backed from the start, not at first touch.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, c.segment);
    // The last byte of the view is usable.
    g_BaseAddress[c.segment - 1] = 0x5A;
    segment.Uninitialize();
    EXPECT_FALSE(Exists(SegmentEntry()));
  }
}

TEST_F(SharedMemoryTest, SizeThatWrapsIn32BitsIsRefusedAndNothingIsCreated) {
  if (SharedMemory().m_pageSize != 4096) GTEST_SKIP() << "sizes below assume 4096-byte pages";
  // 0xFFFFE000 is the first size whose two extra pages reach 2^32.
  for (uint32_t region : {0xFFFFE000u, 0xFFFFFFFFu}) {
    SharedMemory segment;
    EXPECT_EQ(segment.Initialize(region, kSegment), Code(platform::kErrorInvalidParameter));
    EXPECT_EQ(g_BaseAddress, nullptr);
    EXPECT_FALSE(segment.IsCreated());
    EXPECT_EQ(segment.GetSize(), 0u);
  }
  EXPECT_TRUE(prefix_.Leftovers().empty());
}

TEST_F(SharedMemoryTest, SecondCreateInTheSameProcessIsRefusedAndKeepsTheView) {
  SharedMemory first;
  ASSERT_EQ(first.Initialize(kSmallRegion, kSegment), 0u);
  uint8_t* view = g_BaseAddress;
  view[100] = 0x42;
  SharedMemory second;
  EXPECT_EQ(second.Initialize(2 * kSmallRegion, kSegment), Code(kRegionCreatedInThisProcess));
  EXPECT_EQ(g_BaseAddress, view);
  EXPECT_EQ(view[100], 0x42);
  EXPECT_EQ(SharedMemory::MappedSize(), first.GetSize());
  EXPECT_EQ(second.GetSize(), 0u);
  EXPECT_EQ(MappingsOf(SegmentEntry()), 1);
}

TEST_F(SharedMemoryTest, CreateWhileAnotherProcessServesReturns2060AndKeepsNoHandle) {
  ChildProcess server("ServeSegment");
  ASSERT_EQ(server.ReadLine(), "0");
  SharedMemory segment;
  EXPECT_EQ(segment.Initialize(kSmallRegion, kSegment), Code(kRegionCreatedByOtherProcess));
  EXPECT_EQ(g_BaseAddress, nullptr);
  EXPECT_FALSE(segment.IsCreated());
  // The refused object holds nothing of the other server's, so it can
  // open that segment like any subscriber.
  ASSERT_EQ(segment.Initialize(kSegment), 0u);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(g_BaseAddress), static_cast<uint32_t>(server.pid()));
  segment.Uninitialize();
  server.Kill(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_FALSE(Exists(SegmentEntry()));
  EXPECT_FALSE(Exists(MutexEntry()));
}

TEST_F(SharedMemoryTest, OpenBeforeAnyServerReturnsFileNotFoundAndHoldsNothing) {
  SharedMemory segment;
  EXPECT_EQ(segment.Initialize(kSegment), Code(platform::kErrorFileNotFound));
  EXPECT_EQ(g_BaseAddress, nullptr);
  EXPECT_EQ(SharedMemory::MappedSize(), 0u);
  // No mutex handle either: a wait has nothing to wait on.
  EXPECT_EQ(segment.LockWithTimeout(0), Code(platform::kErrorInvalidHandle));
  EXPECT_TRUE(prefix_.Leftovers().empty());
}

TEST_F(SharedMemoryTest, SecondObjectWithTheViewInPlaceOpensOnlyItsOwnMutexHandle) {
  SharedMemory server;
  ASSERT_EQ(server.Initialize(kSmallRegion, kSegment), 0u);
  uint8_t* view = g_BaseAddress;
  SharedMemory subscription;
  ASSERT_EQ(subscription.Initialize(kSegment), 0u);
  EXPECT_EQ(g_BaseAddress, view);
  EXPECT_EQ(MappingsOf(SegmentEntry()), 1);
  EXPECT_EQ(subscription.GetSize(), 0u);
  // Its mutex handle is its own: it outlives the server object's.
  server.Uninitialize();
  EXPECT_EQ(subscription.LockWithTimeout(0), 0u);
  EXPECT_EQ(subscription.Unlock(), 0u);
  subscription.Uninitialize();
  EXPECT_FALSE(Exists(MutexEntry()));
}

TEST_F(SharedMemoryTest, SetSizeSetsOnlyASizeNotYetKnown) {
  struct Case {
    const char* what;
    bool created;
    std::vector<uint32_t> calls;
    bool expect_segment_size;  // else `expected`
    uint32_t expected;
  };
  const Case cases[] = {
      {"first call on a fresh object", false, {100}, false, 100},
      {"second call is ignored", false, {100, 200}, false, 100},
      {"0 leaves the size unknown", false, {0, 7}, false, 7},
      {"a created segment keeps its size", true, {5}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedMemory segment;
    if (c.created) {
      ASSERT_EQ(segment.Initialize(kSmallRegion, kSegment), 0u);
    }
    const uint32_t before = segment.GetSize();
    for (uint32_t size : c.calls) segment.SetSize(size);
    EXPECT_EQ(segment.GetSize(), c.expect_segment_size ? before : c.expected);
    if (c.created) {
      EXPECT_NE(before, 0u);
    }
    segment.Uninitialize();
  }
}

// Takes the mutex through a fresh object in another thread; returns the
// wait's result and releases what it took.
uint32_t LockFromAnotherThread(uint32_t milliseconds) {
  return std::async(std::launch::async, [milliseconds] {
           SharedMemory other;
           uint32_t result = other.Initialize(kSegment);
           if (result == 0) result = other.LockWithTimeout(milliseconds);
           other.Unlock();
           return result;
         }).get();
}

TEST_F(SharedMemoryTest, UnlockWithoutLockReturns0AndReleasesNobodysHold) {
  SharedMemory never_initialised;
  EXPECT_EQ(never_initialised.Unlock(), 0u);

  SharedMemory holder;
  ASSERT_EQ(holder.Initialize(kSmallRegion, kSegment), 0u);
  SharedMemory bystander;
  ASSERT_EQ(bystander.Initialize(kSegment), 0u);
  ASSERT_EQ(holder.Lock(), 0u);
  EXPECT_EQ(bystander.Unlock(), 0u);
  // The holder's hold is intact.
  EXPECT_EQ(LockFromAnotherThread(50), Code(platform::kWaitTimeout));
  EXPECT_EQ(holder.Unlock(), 0u);
  EXPECT_EQ(LockFromAnotherThread(1000), 0u);
}

TEST_F(SharedMemoryTest, UnlockFromAThreadThatDoesNotOwnTheMutexFailsAndKeepsTheFlag) {
  SharedMemory holder;
  ASSERT_EQ(holder.Initialize(kSmallRegion, kSegment), 0u);
  ASSERT_EQ(holder.LockWithTimeout(0), 0u);
  const uint32_t foreign = std::async(std::launch::async, [&] { return holder.Unlock(); }).get();
  EXPECT_EQ(foreign, Code(platform::kErrorNotOwner));
  EXPECT_EQ(LockFromAnotherThread(50), Code(platform::kWaitTimeout));
  // m_locked stayed set, so the owner's own Unlock still releases.
  EXPECT_EQ(holder.Unlock(), 0u);
  EXPECT_EQ(LockFromAnotherThread(1000), 0u);
}

TEST_F(SharedMemoryTest, OwningThreadTakesTheMutexAgainThroughAnotherObject) {
  SharedMemory first;
  ASSERT_EQ(first.Initialize(kSmallRegion, kSegment), 0u);
  SharedMemory second;
  ASSERT_EQ(second.Initialize(kSegment), 0u);
  ASSERT_EQ(first.LockWithTimeout(0), 0u);
  EXPECT_EQ(second.LockWithTimeout(0), 0u);
  EXPECT_EQ(second.Unlock(), 0u);
  // One release of two holds: still held.
  EXPECT_EQ(LockFromAnotherThread(50), Code(platform::kWaitTimeout));
  EXPECT_EQ(first.Unlock(), 0u);
  EXPECT_EQ(LockFromAnotherThread(1000), 0u);
}

TEST_F(SharedMemoryTest, LockTimesOutWhileAnotherProcessHoldsTheMutex) {
  SharedMemory server;
  ASSERT_EQ(server.Initialize(kSmallRegion, kSegment), 0u);
  ChildProcess holder("AttachSegment", {"lock"});
  ASSERT_EQ(holder.ReadLine(), "0");
  EXPECT_EQ(server.LockWithTimeout(100), Code(platform::kWaitTimeout));
  EXPECT_EQ(server.Unlock(), 0u);  // nothing was taken
  holder.Kill(SIGTERM);
  ASSERT_EQ(holder.Wait(), 0);
  EXPECT_EQ(server.LockWithTimeout(5000), 0u);
  EXPECT_FALSE(server.LockWasAbandoned());
  EXPECT_EQ(server.Unlock(), 0u);
}

TEST_F(SharedMemoryTest, MutexOfAHolderKilledWhileHoldingItIsTakenAsAbandoned) {
  // "lock-close": the holder also closed its handles before it died; the
  // mutex must still come back.
  for (const char* mode : {"lock", "lock-close"}) {
    SCOPED_TRACE(mode);
    SharedMemory server;
    ASSERT_EQ(server.Initialize(kSmallRegion, kSegment), 0u);
    {
      ChildProcess holder("AttachSegment", {mode});
      ASSERT_EQ(holder.ReadLine(), "0");
      holder.Kill(SIGKILL);
      holder.Wait();
    }
    EXPECT_EQ(server.LockWithTimeout(5000), 0u);
    EXPECT_TRUE(server.LockWasAbandoned());
    EXPECT_EQ(server.Unlock(), 0u);
    // Taken over once, the mutex is usable again; but this object checks
    // no region, so the next taker is still told of the death.
    EXPECT_EQ(server.LockWithTimeout(0), 0u);
    EXPECT_TRUE(server.LockWasAbandoned());
    EXPECT_EQ(server.Unlock(), 0u);
    EXPECT_EQ(LockFromAnotherThread(1000), 0u);
    server.Uninitialize();
  }
}

TEST_F(SharedMemoryTest, ExceptionFilterCommitsAccessViolationsInsideTheRangeOnly) {
  SharedMemory segment;
  ASSERT_EQ(segment.Initialize(kSmallRegion, kSegment), 0u);
  const uint32_t page = SharedMemory::m_pageSize;
  uint8_t* view = g_BaseAddress;
  static uint8_t not_the_view[8192];
  struct Case {
    const char* what;
    int signo;
    uint8_t* base;
    int32_t length;
    uint8_t* fault;
    uint32_t expected;
  };
  const Case cases[] = {
      {"first byte", SIGSEGV, view, int32_t(page), view, 0xFFFFFFFFu},
      {"exactly base + length", SIGSEGV, view, int32_t(page), view + page, 0xFFFFFFFFu},
      {"bus error inside", SIGBUS, view + page, int32_t(page), view + page + 10, 0xFFFFFFFFu},
      {"one below base", SIGSEGV, view + page, int32_t(page), view + page - 1, 0},
      {"one past base + length", SIGSEGV, view, int32_t(page), view + page + 1, 0},
      {"not an access violation", SIGFPE, view, int32_t(page), view + 10, 0},
      {"illegal instruction", SIGILL, view, int32_t(page), view + 10, 0},
      {"null base", SIGSEGV, nullptr, int32_t(page), view, 0},
      {"negative length", SIGSEGV, view, -1, view, 0},
      {"range outside the view: the commit fails", SIGSEGV, not_the_view,
       int32_t(sizeof not_the_view), not_the_view + 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    siginfo_t info = Fault(c.signo, c.fault);
    const uint32_t committed_before = SharedMemory::m_memCommited;
    EXPECT_EQ(segment.KrelSubExceptionFilter(&info, c.base, c.length), c.expected);
    EXPECT_EQ(SharedMemory::m_memCommited - committed_before, c.expected != 0 ? page : 0u);
  }
  EXPECT_EQ(segment.KrelSubExceptionFilter(nullptr, view, int32_t(page)), 0u);
}

TEST_F(SharedMemoryTest, CommitMemoryCountsPagesOfTheViewOnly) {
  SharedMemory segment;
  ASSERT_EQ(segment.Initialize(kSmallRegion, kSegment), 0u);
  const uint32_t page = SharedMemory::m_pageSize;
  const uint32_t size = SharedMemory::MappedSize();
  uint8_t outside = 0;
  struct Case {
    const char* what;
    uint8_t* address;
    uint32_t counted;
  };
  const Case cases[] = {
      {"middle of a page", g_BaseAddress + page + 123, page},
      {"last byte of the view", g_BaseAddress + size - 1, page},
      {"one past the view", g_BaseAddress + size, 0},
      {"memory that is not the view", &outside, 0},
      {"null", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t before = SharedMemory::m_memCommited;
    segment.CommitMemory(nullptr, c.address);
    EXPECT_EQ(SharedMemory::m_memCommited - before, c.counted);
  }
  EXPECT_NE(SharedMemory::m_memCommited, 0u);
  segment.Uninitialize();
  EXPECT_EQ(SharedMemory::m_memCommited, 0u);
}

TEST_F(SharedMemoryTest, UninitializeReleasesEverythingAndTheObjectsVanish) {
  SharedMemory segment;
  ASSERT_EQ(segment.Initialize(kSmallRegion, kSegment), 0u);
  ASSERT_TRUE(Exists(SegmentEntry()));
  ASSERT_TRUE(Exists(MutexEntry()));
  EXPECT_EQ(segment.Uninitialize(), 0u);
  EXPECT_FALSE(segment.IsCreated());
  EXPECT_EQ(g_BaseAddress, nullptr);
  EXPECT_EQ(SharedMemory::MappedSize(), 0u);
  EXPECT_EQ(segment.GetSize(), 0u);
  EXPECT_EQ(SharedMemory::m_memCommited, 0u);
  EXPECT_TRUE(prefix_.Leftovers().empty());
  EXPECT_EQ(segment.Uninitialize(), 0u);
  // And the process may create again.
  EXPECT_EQ(segment.Initialize(kSmallRegion, kSegment), 0u);
}

TEST_F(SharedMemoryTest, FailedMutexLeavesTheViewAndTheSegmentButNotCreated) {
  // A folder under the mutex's name: it can be neither opened nor replaced.
  fs::create_directory(MutexEntry());
  SharedMemory segment;
  const uint32_t result = segment.Initialize(kSmallRegion, kSegment);
  EXPECT_NE(result, 0u);
  EXPECT_NE(g_BaseAddress, nullptr);
  EXPECT_FALSE(segment.IsCreated());
  EXPECT_EQ(segment.GetSize(), SharedMemory::MappedSize());
  EXPECT_TRUE(Exists(SegmentEntry()));
  segment.Uninitialize();
  fs::remove(MutexEntry());
}

TEST_F(SharedMemoryTest, StaleSegmentOfAKilledServerIsReplacedByANewServer) {
  {
    ChildProcess server("ServeSegment");
    ASSERT_EQ(server.ReadLine(), "0");
    server.Kill(SIGKILL);
    server.Wait();
  }
  ASSERT_TRUE(Exists(SegmentEntry()));
  SharedMemory segment;
  ASSERT_EQ(segment.Initialize(kSmallRegion, kSegment), 0u);
  // A fresh segment, not the dead server's.
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(g_BaseAddress), 0u);
  EXPECT_EQ(segment.LockWithTimeout(0), 0u);
  EXPECT_EQ(segment.Unlock(), 0u);
  segment.Uninitialize();
  EXPECT_TRUE(prefix_.Leftovers().empty());
}

TEST_F(SharedMemoryTest, StaleSegmentOfAKilledServerIsMissingForAnOpener) {
  {
    ChildProcess server("ServeSegment");
    ASSERT_EQ(server.ReadLine(), "0");
    server.Kill(SIGKILL);
    server.Wait();
  }
  ASSERT_TRUE(Exists(SegmentEntry()));
  SharedMemory segment;
  EXPECT_EQ(segment.Initialize(kSegment), Code(platform::kErrorFileNotFound));
  EXPECT_EQ(g_BaseAddress, nullptr);
  // The opener cleared the stale segment away.
  EXPECT_FALSE(Exists(SegmentEntry()));
  // The dead server's mutex object goes with the next server's set-up.
  ASSERT_EQ(segment.Initialize(kSmallRegion, kSegment), 0u);
  segment.Uninitialize();
  EXPECT_TRUE(prefix_.Leftovers().empty());
}

// A server that ended while a subscriber still maps its segment: the next
// server takes that segment over instead of being refused its name, and
// finds the old server's contents in it. (The manager decides whether the
// region in it may be carried on.)
TEST_F(SharedMemoryTest, SegmentStillMappedAfterItsServerEndedIsTakenOver) {
  ChildProcess server("ServeSegment");
  ASSERT_EQ(server.ReadLine(), "0");
  // The subscriber keeps only its view: no handle.
  ChildProcess subscriber("AttachSegment", {"view-only"});
  ASSERT_EQ(subscriber.ReadLine(), "0");
  server.Kill(SIGTERM);
  ASSERT_EQ(server.Wait(), 0);
  EXPECT_TRUE(Exists(SegmentEntry()));
  SharedMemory segment;
  EXPECT_EQ(segment.Initialize(kSmallRegion, kSegment), 0u);
  EXPECT_TRUE(segment.AdoptedExisting());
  EXPECT_TRUE(segment.IsCreated());
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(g_BaseAddress), static_cast<uint32_t>(server.pid()))
      << "not the old server's segment";
  // Its server is this process now: another create is refused.
  ChildProcess refused("ServeSegment");
  EXPECT_EQ(refused.ReadLine(), std::to_string(kRegionCreatedByOtherProcess));
  refused.Kill(SIGTERM);
  refused.Wait();
  subscriber.Kill(SIGTERM);
  ASSERT_EQ(subscriber.Wait(), 0);
  segment.Uninitialize();
  EXPECT_TRUE(prefix_.Leftovers().empty());
  // With nobody left, a create makes a fresh one.
  EXPECT_EQ(segment.Initialize(kSmallRegion, kSegment), 0u);
  EXPECT_FALSE(segment.AdoptedExisting());
}

// The name of a group other than the process's own when there is one
// (root may give objects to any group), else the process's own.
std::string SomeGroup() {
  if (::geteuid() == 0) {
    if (const group* g = ::getgrnam("daemon")) return g->gr_name;
  }
  const group* own = ::getgrgid(::getegid());
  return own != nullptr ? own->gr_name : "";
}

TEST_F(SharedMemoryTest, ObjectsAreOpenToEveryUserOrToTheSubscriptionGroup) {
  const std::string group_name = SomeGroup();
  ASSERT_FALSE(group_name.empty());
  const group* g = ::getgrnam(group_name.c_str());
  ASSERT_NE(g, nullptr);
  const gid_t gid = g->gr_gid;
  // A umask that would strip group and world access must not matter.
  const mode_t old_umask = ::umask(077);
  struct Case {
    const char* group;  // nullptr: variable not set
    uint32_t result;
    mode_t mode;
  };
  const Case cases[] = {
      {nullptr, 0, 0666},
      {group_name.c_str(), 0, 0660},
      {"krel-no-such-group", Code(platform::kErrorNoSuchGroup), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group != nullptr ? c.group : "(unset)");
    ScopedEnv env("KREL_SUBSCRIPTION_GROUP", c.group);
    SharedMemory segment;
    EXPECT_EQ(segment.Initialize(kSmallRegion, kSegment), c.result);
    if (c.result == 0) {
      for (const std::string& path : {SegmentEntry(), MutexEntry()}) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << path;
        if (c.group != nullptr) {
          EXPECT_EQ(st.st_gid, gid) << path;
        }
      }
    } else {
      EXPECT_EQ(g_BaseAddress, nullptr);
      EXPECT_TRUE(prefix_.Leftovers().empty());
    }
    segment.Uninitialize();
  }
  ::umask(old_umask);
}

TEST_F(SharedMemoryTest, NamesThatCannotBeSharedMemoryNamesAreRefused) {
  struct Case {
    const char* what;
    std::string prefix;
    std::string name;
    uint32_t result;
  };
  const std::string prefix = prefix_.prefix();
  const Case cases[] = {
      {"slash in the prefix", prefix + "a/b", kSegment, Code(platform::kErrorInvalidName)},
      {"slash in the name", prefix, "Global\\a/b", Code(platform::kErrorInvalidName)},
      {"nothing after the namespace", prefix, "Global\\", Code(platform::kErrorInvalidName)},
      {"longer than a file name", prefix, "Global\\" + std::string(300, 'n'),
       Code(platform::kErrorFilenameTooLong)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env("KREL_IPC_PREFIX", c.prefix.c_str());
    SharedMemory segment;
    EXPECT_EQ(segment.Initialize(kSmallRegion, c.name.c_str()), c.result);
    EXPECT_EQ(segment.Initialize(c.name.c_str()), c.result);
    EXPECT_EQ(g_BaseAddress, nullptr);
  }
  EXPECT_TRUE(prefix_.Leftovers().empty());
}

// Runs every traced path once, in a fresh process so that the logger reads
// the levels set up by the parent.
KREL_CHILD_MAIN(TracedOperations) {
  (void)args;
  SharedMemory segment;
  segment.Initialize(kSegment);  // no server yet: 2
  setenv("KREL_SUBSCRIPTION_GROUP", "krel-no-such-group", 1);
  segment.Initialize(kSmallRegion, kSegment);  // 1319
  unsetenv("KREL_SUBSCRIPTION_GROUP");
  segment.Initialize(kSmallRegion, kSegment);  // 0
  SharedMemory second;
  second.Initialize(kSmallRegion, kSegment);  // -2003
  segment.SetSize(1);
  segment.LockWithTimeout(0);
  std::async(std::launch::async, [&] { segment.Unlock(); }).get();  // 288
  segment.Unlock();
  std::promise<void> taken;
  std::promise<void> done;
  std::thread holder([&] {
    SharedMemory other;
    other.Initialize(kSegment);
    other.Lock();
    taken.set_value();
    done.get_future().wait();
    other.Unlock();
  });
  taken.get_future().wait();
  segment.LockWithTimeout(10);  // 258
  done.set_value();
  holder.join();
  segment.CommitMemory(nullptr, g_BaseAddress);
  siginfo_t info = Fault(SIGSEGV, g_BaseAddress);
  segment.KrelSubExceptionFilter(&info, g_BaseAddress, 1);
  segment.Uninitialize();
  return 0;
}

TEST_F(SharedMemoryTest, TraceLinesNameEachOperationAndItsFailures) {
  test::ChildTrace trace(/*information=*/true);
  ChildProcess child("TracedOperations");
  ASSERT_EQ(child.Wait(), 0);

  const std::string log = trace.LogOf(child.pid());
  ASSERT_FALSE(log.empty());
  const std::vector<std::string> texts = test::TraceTexts(log);
  for (const std::string& text : texts) {
    ASSERT_NE(text.rfind("<malformed> ", 0), 0u) << text;
  }
  auto info = [](const std::string& text) { return text + ": S_OK"; };
  auto error = [](const std::string& text, int32_t code) {
    return text + ": " + QvDebugLogger::GetResultText(code);
  };
  const std::vector<std::string> expected = {
      info("Entering SharedMemory::Initialize(lpName)"),
      error("SharedMemory::Initialize(lpName) - ", platform::kErrorFileNotFound),
      info("Leaving SharedMemory::Initialize(lpName)"),
      info("Entering SharedMemory::Initialize(ulSize, lpName)"),
      error("SharedMemory::CreateMemoryMapFile - ", platform::kErrorNoSuchGroup),
      error("SharedMemory::Initialize(ulSize, lpName) - ", platform::kErrorNoSuchGroup),
      info("Leaving SharedMemory::Initialize(ulSize, lpName)"),
      info("Entering SharedMemory::Initialize(ulSize, lpName)"),
      info("Leaving SharedMemory::Initialize(ulSize, lpName)"),
      info("Entering SharedMemory::Initialize(ulSize, lpName)"),
      error("SharedMemory::Initialize(ulSize, lpName) - ", kRegionCreatedInThisProcess),
      info("Leaving SharedMemory::Initialize(ulSize, lpName)"),
      info("Entering SharedMemory::SetSize"),
      info("Leaving SharedMemory::SetSize"),
      info("Entering SharedMemory::LockWithTimeout"),
      info("Leaving SharedMemory::LockWithTimeout"),
      error("SharedMemory::Unlock - ", platform::kErrorNotOwner),
      // the holder thread
      info("Entering SharedMemory::Initialize(lpName)"),
      info("Leaving SharedMemory::Initialize(lpName)"),
      info("Entering SharedMemory::LockWithTimeout"),
      info("Leaving SharedMemory::LockWithTimeout"),
      // the timed-out wait
      info("Entering SharedMemory::LockWithTimeout"),
      error("SharedMemory::LockWithTimeout - ", platform::kWaitTimeout),
      info("Leaving SharedMemory::LockWithTimeout"),
      info("Entering SharedMemory::CommitMemory "),
      info("Leaving SharedMemory::CommitMemory "),
      info("Entering SharedMemory::KrelSubExceptionFilter"),
      info("Entering SharedMemory::CommitMemory "),
      info("Leaving SharedMemory::CommitMemory "),
      info("Leaving SharedMemory::KrelSubExceptionFilter"),
  };
  EXPECT_EQ(texts, expected);
  EXPECT_TRUE(prefix_.Leftovers().empty());
}

}  // namespace
}  // namespace krel
