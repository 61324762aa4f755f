// The platform's named objects: object names, the segment and its views,
// the named mutex, and the lifetime rules they share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shm/ipc_name.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shm_segment.h"
#include "platform/unique_fd.h"
#include "platform/win_errors.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace krel::platform {
namespace {

using test::ChildProcess;
using test::ScopedEnv;
using test::ScopedIpcPrefix;

constexpr char kName[] = "Global\\KREL_TEST_OBJECT";
constexpr uint32_t kMarker = 0xC0FFEE11u;

std::string EntryPath(const char* bare_name = "KREL_TEST_OBJECT") {
  return std::string(kShmDirectory) + "/" + IpcPrefix() + bare_name;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The pid of a process that has ended and been reaped.
uint32_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<uint32_t>(pid);
}

TEST(IpcObjectEntry, TurnsKernelNamesIntoFolderEntries) {
  struct Case {
    const char* prefix;  // nullptr: variable unset
    const char* name;
    int32_t result;
    const char* entry;
  };
  const std::string longest(NAME_MAX - 3, 'n');
  const std::string longest_name = "Global\\" + longest;
  const std::string too_long_name = longest_name + "n";
  const Case cases[] = {
      {nullptr, "Global\\KRELIUM_SUBSCRIPTION", 0, "KRELIUM_SUBSCRIPTION"},
      {"", "Global\\KRELIUM_SUBSCRIPTION", 0, "KRELIUM_SUBSCRIPTION"},
      {"t1_", "Global\\KRELIUM_SUBSCRIPTION_MUTEX", 0, "t1_KRELIUM_SUBSCRIPTION_MUTEX"},
      {"t1_", "BARE", 0, "t1_BARE"},
      {"abc", longest_name.c_str(), 0, nullptr},  // exactly NAME_MAX bytes
      {"abc", too_long_name.c_str(), kErrorFilenameTooLong, ""},
      {"t1_", nullptr, kErrorInvalidName, ""},
      {"t1_", "", kErrorInvalidName, ""},
      {"t1_", "Global\\", kErrorInvalidName, ""},
      {"t1_", "Global\\a/b", kErrorInvalidName, ""},
      {"x/", "Global\\A", kErrorInvalidName, ""},
      {"", "Global\\..", kErrorInvalidName, ""},
      {".", "Global\\.", kErrorInvalidName, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix ? c.prefix : "(unset)") + " " + (c.name ? c.name : "(null)"));
    ScopedEnv env(kIpcPrefixVariable, c.prefix);
    std::string entry = "stale";
    EXPECT_EQ(IpcObjectEntry(c.name, &entry), c.result);
    if (c.entry != nullptr) {
      EXPECT_EQ(entry, c.entry);
    } else {
      EXPECT_EQ(entry, "abc" + longest);
    }
  }
}

class IpcObjects : public ::testing::Test {
 protected:
  ScopedIpcPrefix prefix_;
};

TEST_F(IpcObjects, SecondCreateOfALiveSegmentIsRefused) {
  std::unique_ptr<SegmentObject> first;
  ASSERT_EQ(SegmentObject::Create(kName, 8192, &first), 0);
  std::unique_ptr<SegmentObject> second;
  EXPECT_EQ(SegmentObject::Create(kName, 8192, &second), kErrorAlreadyExists);
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(first->Publish(), 0);
  EXPECT_EQ(SegmentObject::Create(kName, 8192, &second), kErrorAlreadyExists);
}

// Creates the segment, maps it, and publishes it only after a pause (or,
// with "never", not at all); the marker is written before publishing.
KREL_CHILD_MAIN(CreateAndPublishLater) {
  std::unique_ptr<SegmentObject> segment;
  std::unique_ptr<SegmentView> view;
  int32_t result = SegmentObject::Create(kName, 8192, &segment);
  if (result == 0) result = segment->MapView(&view);
  std::printf("%d\n", result);
  std::fflush(stdout);
  if (result != 0) return 1;
  if (args[0] == "never") {
    for (;;) pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  *reinterpret_cast<uint32_t*>(view->address()) = kMarker;
  segment->Publish();
  for (;;) pause();
}

TEST_F(IpcObjects, OpenWaitsForTheCreatorToPublish) {
  ChildProcess creator("CreateAndPublishLater", {"later"});
  ASSERT_EQ(creator.ReadLine(), "0");
  std::unique_ptr<SegmentObject> segment;
  ASSERT_EQ(SegmentObject::Open(kName, &segment), 0);
  std::unique_ptr<SegmentView> view;
  ASSERT_EQ(segment->MapView(&view), 0);
  // Written before the publish, so seen by an opener that waited for it.
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(view->address()), kMarker);
  creator.Kill(SIGKILL);
  creator.Wait();
}

TEST_F(IpcObjects, OpenGivesUpOnACreatorThatNeverPublishes) {
  ChildProcess creator("CreateAndPublishLater", {"never"});
  ASSERT_EQ(creator.ReadLine(), "0");
  std::unique_ptr<SegmentObject> segment;
  EXPECT_EQ(SegmentObject::Open(kName, &segment), kErrorBusy);
  EXPECT_EQ(segment, nullptr);
  creator.Kill(SIGKILL);
  creator.Wait();
  // Its creator gone, the segment is stale: missing for an opener, which
  // clears it away.
  EXPECT_EQ(SegmentObject::Open(kName, &segment), kErrorFileNotFound);
  EXPECT_FALSE(Exists(EntryPath()));
}

TEST_F(IpcObjects, SegmentLastsWhileAnyHandleOrViewIsLeft) {
  enum Release { kHandle, kView, kOtherOpening };
  struct Case {
    const char* what;
    Release first;
    Release second;
  };
  const Case cases[] = {
      {"handle, then view", kHandle, kView},
      {"view, then handle", kView, kHandle},
      {"creator, then another opening", kHandle, kOtherOpening},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SegmentObject> handle;
    ASSERT_EQ(SegmentObject::Create(kName, 8192, &handle), 0);
    ASSERT_EQ(handle->Publish(), 0);
    std::unique_ptr<SegmentView> view;
    std::unique_ptr<SegmentObject> other;
    if (c.second == kOtherOpening) {
      ASSERT_EQ(SegmentObject::Open(kName, &other), 0);
    } else {
      ASSERT_EQ(handle->MapView(&view), 0);
    }
    auto release = [&](Release what) {
      if (what == kHandle) handle.reset();
      if (what == kView) view.reset();
      if (what == kOtherOpening) other.reset();
    };
    release(c.first);
    EXPECT_TRUE(Exists(EntryPath()));
    release(c.second);
    EXPECT_FALSE(Exists(EntryPath()));
  }
}

TEST_F(IpcObjects, CommitStaysInsideTheView) {
  std::unique_ptr<SegmentObject> segment;
  ASSERT_EQ(SegmentObject::Create(kName, 4 * 4096, &segment), 0);
  std::unique_ptr<SegmentView> view;
  ASSERT_EQ(segment->MapView(&view), 0);
  const uint64_t length = view->length();
  struct Case {
    uint64_t offset;
    uint64_t length;
    int32_t result;
  };
  const Case cases[] = {
      {0, length, 0},
      {length - 1, 1, 0},
      {length, 0, 0},
      {length, 1, kErrorInvalidParameter},
      {length - 1, 2, kErrorInvalidParameter},
      {UINT64_MAX, 2, kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(view->Commit(c.offset, c.length), c.result);
  }
}

// A mutex object made by hand, as a crashed maker or another program might
// have left it; `ready` and `creator` are what it holds.
void WriteMutexObject(uint32_t ready, uint32_t creator) {
  MutexObjectLayout object;
  std::memset(&object, 0, sizeof object);
  object.ready = ready;
  object.creator_pid = creator;
  UniqueFd fd(::open(EntryPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::write(fd.get(), &object, sizeof object), static_cast<ssize_t>(sizeof object));
}

uint32_t ReadyWordOf(const std::string& path) {
  MutexObjectLayout object;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::read(fd.get(), &object, sizeof object) != sizeof object) return 0;
  return object.ready;
}

// A lock on the object as an opening of another program would hold it.
UniqueFd HoldSharedLock(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &lock), 0);
  return fd;
}

TEST_F(IpcObjects, UnreadyMutexObjectIsReplacedOnlyOnceItsCreatorIsGoneAndNobodyHoldsIt) {
  struct Case {
    const char* what;
    bool creator_alive;
    bool held;
    int32_t result;
  };
  const Case cases[] = {
      {"creator gone, nobody holds it", false, false, 0},
      {"creator alive, held", true, true, kErrorBusy},
      {"creator gone, still held", false, true, kErrorBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteMutexObject(0, c.creator_alive ? static_cast<uint32_t>(getpid()) : DeadPid());
    const ino_t before = InodeOf(EntryPath());
    UniqueFd holder;
    if (c.held) holder = HoldSharedLock(EntryPath());
    std::unique_ptr<NamedMutex> mutex;
    EXPECT_EQ(NamedMutex::OpenOrCreate(kName, &mutex), c.result);
    if (c.result == 0) {
      EXPECT_NE(InodeOf(EntryPath()), before);
      EXPECT_EQ(ReadyWordOf(EntryPath()), kMutexObjectReady);
      bool abandoned = true;
      EXPECT_EQ(mutex->Lock(0, &abandoned), 0);
      EXPECT_FALSE(abandoned);
      EXPECT_EQ(mutex->Unlock(), 0);
    } else {
      EXPECT_EQ(InodeOf(EntryPath()), before);
      // Once the other opening lets go, the leftover is replaced.
      holder.Reset();
      EXPECT_EQ(NamedMutex::OpenOrCreate(kName, &mutex), 0);
      EXPECT_EQ(ReadyWordOf(EntryPath()), kMutexObjectReady);
    }
    mutex.reset();
    EXPECT_FALSE(Exists(EntryPath()));
  }
}

// Opens the mutex, takes it, closes the handle without releasing it, says
// so, and waits to be killed.
KREL_CHILD_MAIN(TakeMutexAndDie) {
  (void)args;
  std::unique_ptr<NamedMutex> mutex;
  bool abandoned = false;
  int32_t result = NamedMutex::OpenOrCreate(kName, &mutex);
  if (result == 0) result = mutex->Lock(kMutexWaitInfinite, &abandoned);
  std::printf("%d\n", result);
  std::fflush(stdout);
  for (;;) pause();
}

TEST_F(IpcObjects, MutexOfADeadHolderIsAbandonedWhileOthersHoldHandlesAndFreshOtherwise) {
  for (bool keep_handle : {true, false}) {
    SCOPED_TRACE(keep_handle ? "a handle stays open here" : "no other handle");
    std::unique_ptr<NamedMutex> mine;
    if (keep_handle) {
      ASSERT_EQ(NamedMutex::OpenOrCreate(kName, &mine), 0);
    }
    {
      ChildProcess holder("TakeMutexAndDie");
      ASSERT_EQ(holder.ReadLine(), "0");
      holder.Kill(SIGKILL);
      holder.Wait();
    }
    // Without a handle left anywhere, the mutex vanished with its holder,
    // as on Windows; the next open makes a new one.
    if (!keep_handle) {
      ASSERT_EQ(NamedMutex::OpenOrCreate(kName, &mine), 0);
    }
    bool abandoned = !keep_handle;
    EXPECT_EQ(mine->Lock(5000, &abandoned), 0);
    EXPECT_EQ(abandoned, keep_handle);
    EXPECT_EQ(mine->Unlock(), 0);
    mine.reset();
    EXPECT_FALSE(Exists(EntryPath()));
  }
}

// Opens the mutex, takes it, prints "<result> <abandoned>", releases it
// and ends; with "confirm", confirms the check before releasing.
KREL_CHILD_MAIN(TakeMutexOnce) {
  std::unique_ptr<NamedMutex> mutex;
  bool abandoned = false;
  int32_t result = NamedMutex::OpenOrCreate(kName, &mutex);
  if (result == 0) result = mutex->Lock(5000, &abandoned);
  std::printf("%d %d\n", result, abandoned ? 1 : 0);
  std::fflush(stdout);
  if (result != 0) return 1;
  if (!args.empty() && args[0] == "confirm") mutex->ConfirmChecked();
  return mutex->Unlock() == 0 ? 0 : 1;
}

// Once a holder died, the mutex tells every taker, here and in other
// processes, until one confirms that the guarded data were checked; taking
// it over and letting it go again is not enough.
TEST_F(IpcObjects, DeathIsReportedToEveryTakerUntilACheckIsConfirmed) {
  std::unique_ptr<NamedMutex> mine;
  ASSERT_EQ(NamedMutex::OpenOrCreate(kName, &mine), 0);
  {
    ChildProcess holder("TakeMutexAndDie");
    ASSERT_EQ(holder.ReadLine(), "0");
    holder.Kill(SIGKILL);
    holder.Wait();
  }
  auto lock_here = [&] {
    bool abandoned = false;
    EXPECT_EQ(mine->Lock(5000, &abandoned), 0);
    return abandoned;
  };
  auto lock_in_child = [](const char* mode) {
    ChildProcess taker("TakeMutexOnce", {mode});
    const std::string line = taker.ReadLine();
    EXPECT_EQ(taker.Wait(), 0);
    return line;
  };
  EXPECT_TRUE(lock_here());  // the take-over
  EXPECT_EQ(mine->Unlock(), 0);
  EXPECT_TRUE(lock_here());  // taken over, but nobody checked
  EXPECT_EQ(mine->Unlock(), 0);
  EXPECT_EQ(lock_in_child("keep"), "0 1");
  // A nested hold sees it too, and the confirmation by one hold is for all.
  EXPECT_TRUE(lock_here());
  EXPECT_TRUE(lock_here());
  mine->ConfirmChecked();
  EXPECT_EQ(mine->Unlock(), 0);
  EXPECT_EQ(mine->Unlock(), 0);
  EXPECT_FALSE(lock_here());
  EXPECT_EQ(mine->Unlock(), 0);
  EXPECT_EQ(lock_in_child("keep"), "0 0");
  // A confirmation in another process counts the same.
  {
    ChildProcess holder("TakeMutexAndDie");
    ASSERT_EQ(holder.ReadLine(), "0");
    holder.Kill(SIGKILL);
    holder.Wait();
  }
  EXPECT_EQ(lock_in_child("confirm"), "0 1");
  EXPECT_FALSE(lock_here());
  EXPECT_EQ(mine->Unlock(), 0);
  mine.reset();
  EXPECT_FALSE(Exists(EntryPath()));
}

// The lock that spins before it sleeps keeps every promise of the plain
// one: it waits for a holder that releases after the spin is over (so it
// sleeps then), takes it at once when free and again on the same thread,
// and reports a dead holder.
TEST_F(IpcObjects, SpinningLockWaitsSleepsAndReportsADeadHolder) {
  std::unique_ptr<NamedMutex> mutex;
  ASSERT_EQ(NamedMutex::OpenOrCreate(kName, &mutex), 0);
  bool abandoned = true;
  ASSERT_EQ(mutex->LockSpinningFirst(1'000'000, &abandoned), 0);
  EXPECT_FALSE(abandoned);
  ASSERT_EQ(mutex->LockSpinningFirst(1'000'000, &abandoned), 0) << "not recursive";
  EXPECT_EQ(mutex->Unlock(), 0);
  // Held here for 100 ms, ten times the other thread's spin: it must end up
  // asleep in the plain lock and still get the mutex once it is released.
  std::atomic<bool> released{false};
  auto waiter = std::async(std::launch::async, [&] {
    bool ignored = false;
    const int32_t result = mutex->LockSpinningFirst(10'000'000, &ignored);
    const bool after_release = released.load();
    if (result == 0) mutex->Unlock();
    return result == 0 && after_release;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  released = true;
  EXPECT_EQ(mutex->Unlock(), 0);
  EXPECT_TRUE(waiter.get()) << "taken while held, or not taken at all";

  ChildProcess holder("TakeMutexAndDie");
  ASSERT_EQ(holder.ReadLine(), "0");
  holder.Kill(SIGKILL);
  holder.Wait();
  abandoned = false;
  EXPECT_EQ(mutex->LockSpinningFirst(1'000'000, &abandoned), 0);
  EXPECT_TRUE(abandoned);
  EXPECT_EQ(mutex->Unlock(), 0);
  mutex.reset();
  EXPECT_FALSE(Exists(EntryPath()));
}

TEST_F(IpcObjects, HeldMutexOutlivesTheLastHandleOfItsProcess) {
  std::unique_ptr<NamedMutex> first;
  ASSERT_EQ(NamedMutex::OpenOrCreate(kName, &first), 0);
  bool abandoned = false;
  ASSERT_EQ(first->Lock(0, &abandoned), 0);
  first.reset();
  EXPECT_TRUE(Exists(EntryPath()));
  std::unique_ptr<NamedMutex> second;
  ASSERT_EQ(NamedMutex::OpenOrCreate(kName, &second), 0);
  auto lock_elsewhere = [&] {
    return std::async(std::launch::async, [&] {
             bool ignored = false;
             const int32_t result = second->Lock(50, &ignored);
             if (result == 0) second->Unlock();
             return result;
           }).get();
  };
  // Still the same mutex, still held by this thread.
  EXPECT_EQ(lock_elsewhere(), kWaitTimeout);
  EXPECT_EQ(second->Unlock(), 0);
  EXPECT_EQ(lock_elsewhere(), 0);
  EXPECT_EQ(second->Unlock(), kErrorNotOwner);
  second.reset();
  EXPECT_FALSE(Exists(EntryPath()));
}

TEST_F(IpcObjects, BoundedWaitSucceedsOnceTheHolderReleases) {
  std::unique_ptr<NamedMutex> mutex;
  ASSERT_EQ(NamedMutex::OpenOrCreate(kName, &mutex), 0);
  bool abandoned = false;
  ASSERT_EQ(mutex->Lock(kMutexWaitInfinite, &abandoned), 0);
  std::atomic<bool> released{false};
  auto waiter = std::async(std::launch::async, [&] {
    bool ignored = false;
    const int32_t result = mutex->Lock(10000, &ignored);
    const bool after_release = released.load();
    if (result == 0) mutex->Unlock();
    return result == 0 && after_release;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  released = true;
  ASSERT_EQ(mutex->Unlock(), 0);
  // The waiter got the mutex within its time, and only after the release.
  EXPECT_TRUE(waiter.get());
}

// Opens the named mutex and the segment kName (which the parent made),
// says "open", waits for the CLOCK_MONOTONIC time (ns) in args[0], and
// closes both at that instant, together with its twin.
KREL_CHILD_MAIN(CloseAtOnce) {
  std::unique_ptr<NamedMutex> mutex;
  std::unique_ptr<SegmentObject> segment;
  if (NamedMutex::OpenOrCreate("Global\\KREL_TEST_MUTEX", &mutex) != 0) return 1;
  if (SegmentObject::Open(kName, &segment) != 0) return 2;
  std::printf("open\n");
  std::fflush(stdout);
  const long long at = std::stoll(args.at(0));
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec * 1000000000LL + now.tv_nsec >= at) break;
  }
  mutex.reset();
  segment.reset();
  return 0;
}

// Two last users closing at the same instant: each may see the other's
// lock as it tries to go exclusive. Neither may leave the name behind.
TEST_F(IpcObjects, TwoLastUsersLeavingAtOnceLeaveNothing) {
  int left_behind = 0;
  for (int round = 0; round < 60; ++round) {
    {
      std::unique_ptr<SegmentObject> segment;
      ASSERT_EQ(SegmentObject::Create(kName, 8192, &segment), 0);
      ASSERT_EQ(segment->Publish(), 0);
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const std::string at =
          std::to_string(now.tv_sec * 1000000000LL + now.tv_nsec + 30 * 1000000LL);
      ChildProcess first("CloseAtOnce", {at});
      ChildProcess second("CloseAtOnce", {at});
      ASSERT_EQ(first.ReadLine(), "open");
      ASSERT_EQ(second.ReadLine(), "open");
      // The creator leaves first: the twins are the last two users.
      segment.reset();
      ASSERT_EQ(first.Wait(), 0);
      ASSERT_EQ(second.Wait(), 0);
    }
    const std::vector<std::string> left = prefix_.Leftovers();
    if (!left.empty()) {
      ++left_behind;
      for (const std::string& name : left) ::unlink((std::string(kShmDirectory) + "/" + name).c_str());
    }
  }
  EXPECT_EQ(left_behind, 0) << "rounds that left an object behind";
}

}  // namespace
}  // namespace krel::platform
