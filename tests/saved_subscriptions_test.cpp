// The saved subscriptions file: the region's exact byte image, a file name
// built from the group folder, and a previous file that survives every
// failed save (missing folder, no access, full disk, failed sync, crash).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "diag/QvDebugLogger.h"
#include "manager/KrelSubscriberMgr.h"
#include "platform/atomic_file_faults.h"
#include "region/SharedMemory.h"
#include "region/region_check.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/file_text.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace krel {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::FileText;
using test::FolderEntries;
using test::ScopedEnv;
using test::ScopedIpcPrefix;
using test::ScopedTempDir;
using test::WriteFile;

constexpr char kFileName[] = "KrelSubscription.dat";

// The region's bytes as the header's limits size them.
std::string RegionBytes() {
  const KrelSubscriptionHeader* header = TheManager().Header();
  const uint32_t size = TheManager().ComputeSharedMemorySize(header->MaxSubscribers,
                                                            header->MaxRecordFieldPairs);
  return std::string(reinterpret_cast<const char*>(g_BaseAddress), size);
}

// The first offset where the file differs from the region, for a message.
std::string FirstDifference(const std::string& file, const std::string& region) {
  const auto mismatch = std::mismatch(file.begin(), file.end(), region.begin(), region.end());
  return "first difference at offset " + std::to_string(mismatch.first - file.begin());
}

// A group folder with its Subscriptions folder, named by
// TALVEN_GROUP_FOLDER_NAME, and a region of `S` x `P` set up in this
// process with a private IPC prefix.
class SavedSubscriptions : public ::testing::Test {
 protected:
  void SetUpRegion(uint32_t subscribers, uint32_t pairs) {
    ASSERT_EQ(X_SetupSubscriptionAPI(subscribers, pairs, 30, 1024, cache_.path().c_str()), 0);
  }
  void TearDown() override { X_EndSubscriptionAPI(); }

  std::string folder() const { return group_.path() + "/Subscriptions"; }
  std::string file() const { return folder() + "/" + kFileName; }

  ScopedIpcPrefix prefix_;
  ScopedTempDir cache_;
  ScopedTempDir group_;
  ScopedEnv group_env_{"TALVEN_GROUP_FOLDER_NAME", group_.path().c_str()};
  bool made_ = fs::create_directory(folder());
};

TEST_F(SavedSubscriptions, TheFileIsTheRegionsExactImage) {
  SetUpRegion(100, 500);
  const int32_t a = test::SubscribeTo("first", {{5, 1}, {5, 2}, {9, 7}});
  const int32_t b = test::SubscribeTo("second", {{5, 2}, {2000000, -4}}, {3, 0}, 12, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  TheManager().Header()->Key = _XUSTS{1700000000, 250};
  ASSERT_EQ(X_SaveSubscriptions(), 0);
  const std::string saved = FileText(file());
  EXPECT_EQ(saved.size(), 18'205'420u) << "S = 100, P = 500";
  const std::string region = RegionBytes();
  ASSERT_EQ(saved.size(), region.size());
  EXPECT_TRUE(saved == region) << FirstDifference(saved, region);
  EXPECT_EQ(FolderEntries(folder()), std::vector<std::string>{kFileName});
  X_Unsubscribe(a);
  X_Unsubscribe(b);
}

// A second save replaces the first whole, even a longer file of other
// bytes; a link planted under the name is replaced, its target untouched.
TEST_F(SavedSubscriptions, EachSaveReplacesThePreviousFileWhole) {
  SetUpRegion(4, 8);
  WriteFile(file(), std::string(20'000'000, '\x5a'));
  ASSERT_EQ(X_SaveSubscriptions(), 0);
  EXPECT_TRUE(FileText(file()) == RegionBytes());
  const int32_t handle = test::SubscribeTo("later", {{3, 3}});
  ASSERT_GT(handle, 0);
  ScopedTempDir elsewhere;
  const std::string victim = elsewhere.path() + "/victim";
  WriteFile(victim, "victim");
  fs::remove(file());
  ASSERT_EQ(::symlink(victim.c_str(), file().c_str()), 0);
  ASSERT_EQ(X_SaveSubscriptions(), 0);
  const std::string saved = FileText(file());
  EXPECT_TRUE(saved == RegionBytes()) << FirstDifference(saved, RegionBytes());
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(FileText(victim), "victim");
  EXPECT_EQ(FolderEntries(folder()), std::vector<std::string>{kFileName});
  X_Unsubscribe(handle);
}

// Readable by those who may use the region, writable only by the server's
// user, whatever its umask: a restore would trust the file's bytes.
TEST_F(SavedSubscriptions, TheFileIsReadableByTheRegionsUsersAndWritableByItsOwner) {
  SetUpRegion(4, 8);
  const group* daemon_group = ::geteuid() == 0 ? ::getgrnam("daemon") : nullptr;
  struct Case {
    const char* group;  // KREL_SUBSCRIPTION_GROUP; nullptr: unset
    int32_t result;
    mode_t mode;
  };
  const Case cases[] = {
      {nullptr, 0, 0644},
      {daemon_group != nullptr ? "daemon" : nullptr, 0, daemon_group != nullptr ? 0640u : 0644u},
      {"krel-no-such-group", kSaveFileOpenFailed, 0},
  };
  const mode_t old_umask = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group != nullptr ? c.group : "(unset)");
    fs::remove(file());
    ScopedEnv env("KREL_SUBSCRIPTION_GROUP", c.group);
    EXPECT_EQ(X_SaveSubscriptions(), c.result);
    struct stat st;
    if (c.result != 0) {
      EXPECT_NE(::stat(file().c_str(), &st), 0);
      continue;
    }
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.group != nullptr) {
      EXPECT_EQ(st.st_gid, daemon_group->gr_gid);
    }
  }
  ::umask(old_umask);
}

// args: uid. Saves as that user (this process must be root to become it).
KREL_CHILD_MAIN(SaveAsUser) {
  const auto uid = static_cast<uid_t>(std::stoul(args.at(0)));
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 100;
  std::printf("%d\n", X_SaveSubscriptions());
  return 0;
}

// Saves with a file size limit of 1 MiB: the write fails part-way (EFBIG,
// as a full disk fails it with ENOSPC).
KREL_CHILD_MAIN(SaveUnderFileSizeLimit) {
  (void)args;
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{size_t{1} << 20, size_t{1} << 20};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
  std::printf("%d\n", X_SaveSubscriptions());
  return 0;
}

// Dies by SIGKILL between the sync of the new image and its rename.
KREL_CHILD_MAIN(SaveAndDieBeforeRename) {
  (void)args;
  platform::ArmAtomicFileFault(platform::AtomicFileStep::kRename, 1, platform::kAtomicFileKill);
  std::printf("%d\n", X_SaveSubscriptions());
  return 0;
}

// Every failed save: its code, the previous file's bytes as they were, and
// nothing else left in the folder (a crash leaves its temporary file).
TEST_F(SavedSubscriptions, AFailedSaveLeavesThePreviousFileAsItWas) {
  SetUpRegion(4, 8);
  ASSERT_EQ(X_SaveSubscriptions(), 0);
  const std::string previous = FileText(file());
  ASSERT_EQ(previous.size(), RegionBytes().size());
  // What the failed saves would have written differs from it.
  const int32_t handle = test::SubscribeTo("changed", {{1, 1}});
  ASSERT_GT(handle, 0);
  ASSERT_FALSE(previous == RegionBytes());

  // The printed result of a save run in child `name`; empty when it died.
  auto save_in_child = [](const char* name, std::vector<std::string> args = {}) {
    ChildProcess child(name, args);
    const std::string line = child.ReadLine();
    child.Wait();
    return line;
  };
  struct Case {
    const char* what;
    std::function<std::string()> save;
    std::string result;
    // files left beside the saved one
    size_t leftovers;
  };
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"disk full", [&] { return save_in_child("SaveUnderFileSizeLimit"); }, "-2057", 0},
      {"no access",
       [&] {
         if (!root) {
           // As root the mode would not stop the save.
           fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
           const std::string result = std::to_string(X_SaveSubscriptions());
           fs::permissions(folder(), fs::perms::owner_all);
           return result;
         }
         // Another user, who may use the region but not write the folder.
         fs::permissions(group_.path(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
         return save_in_child("SaveAsUser", {"65534"});
       },
       "-2056", 0},
      {"sync fails",
       [] {
         platform::ArmAtomicFileFault(platform::AtomicFileStep::kSync, 1, EIO);
         return std::to_string(X_SaveSubscriptions());
       },
       "-2057", 0},
      {"rename fails",
       [] {
         platform::ArmAtomicFileFault(platform::AtomicFileStep::kRename, 1, EIO);
         return std::to_string(X_SaveSubscriptions());
       },
       "-2057", 0},
      // Last: the crash leaves its temporary file behind.
      {"crash before the rename", [&] { return save_in_child("SaveAndDieBeforeRename"); }, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.save(), c.result);
    platform::ArmAtomicFileFault(platform::AtomicFileStep::kNone, 0, 0);
    EXPECT_TRUE(FileText(file()) == previous);
    const std::vector<std::string> names = FolderEntries(folder());
    ASSERT_EQ(names.size(), 1 + c.leftovers);
    EXPECT_EQ(names.front(), kFileName);
  }
  // The region was only read.
  EXPECT_TRUE(CheckRegion(TheManager().Region()).ok);
  EXPECT_EQ(X_Unsubscribe(handle), 0);
  // And the next save succeeds.
  ASSERT_EQ(X_SaveSubscriptions(), 0);
  EXPECT_TRUE(FileText(file()) == RegionBytes());
}

// No Subscriptions folder: -2056 and nothing is created; no group folder
// variable, or a path of more than 255 characters: 0 and nothing written.
TEST_F(SavedSubscriptions, WithoutAFolderOrAFileNameNothingIsWritten) {
  SetUpRegion(4, 8);
  fs::remove(folder());
  EXPECT_EQ(X_SaveSubscriptions(), kSaveFileOpenFailed);
  EXPECT_EQ(FolderEntries(group_.path()), std::vector<std::string>{});
  fs::create_directory(folder());
  {
    ScopedEnv unset("TALVEN_GROUP_FOLDER_NAME", nullptr);
    EXPECT_EQ(X_SaveSubscriptions(), 0);
  }
  EXPECT_EQ(FolderEntries(folder()), std::vector<std::string>{});
  // Group folders whose file path is 255 and 256 characters long.
  const size_t suffix = std::strlen("/Subscriptions/KrelSubscription.dat");
  for (const size_t length : {size_t{255}, size_t{256}}) {
    SCOPED_TRACE(length);
    std::string long_folder = group_.path() + "/";
    long_folder += std::string(length - suffix - long_folder.size(), 'g');
    ASSERT_TRUE(fs::create_directories(long_folder + "/Subscriptions"));
    ScopedEnv env("TALVEN_GROUP_FOLDER_NAME", long_folder.c_str());
    EXPECT_EQ(X_SaveSubscriptions(), 0);
    EXPECT_EQ(FolderEntries(long_folder + "/Subscriptions"),
              length == 255 ? std::vector<std::string>{kFileName} : std::vector<std::string>{});
  }
}

// args: none. Saves in a process whose manager has not attached yet.
KREL_CHILD_MAIN(SaveFromAFreshProcess) {
  (void)args;
  std::printf("%d\n", X_SaveSubscriptions());
  return 0;
}

// The save attaches on demand; without a region it gives the attach's code
// for a missing object and touches no file.
TEST_F(SavedSubscriptions, AProcessNotYetAttachedAttachesOrGetsTheAttachCode) {
  {
    ChildProcess child("SaveFromAFreshProcess");
    EXPECT_EQ(child.ReadLine(), "2");
    EXPECT_EQ(child.Wait(), 0);
  }
  EXPECT_EQ(FolderEntries(folder()), std::vector<std::string>{});
  SetUpRegion(4, 8);
  ChildProcess child("SaveFromAFreshProcess");
  EXPECT_EQ(child.ReadLine(), "0");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(FileText(file()) == RegionBytes());
}

// args: stop file. Subscribes six pairs and unsubscribes again, over and
// over, saying "started" after the first round, until the stop file exists.
KREL_CHILD_MAIN(SubscribeAndEndUntilTold) {
  bool said = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; !fs::exists(args.at(0)); ++round) {
    if (std::chrono::steady_clock::now() > give_up) return 2;
    const int32_t record = round % 50;
    const int32_t handle = test::SubscribeTo(
        "churn", {{record, 1}, {record, 2}, {record + 1, 1}, {200, round % 3}, {201, 8}, {202, 9}});
    if (handle <= 0 || X_Unsubscribe(handle) != 0) return 1;
    if (!said) {
      std::printf("started\n");
      std::fflush(stdout);
      said = true;
    }
  }
  return 0;
}

// Saves taken while another process claims and releases slots are each a
// consistent region: the copy holds the region mutex for the whole image.
TEST_F(SavedSubscriptions, ASaveDuringChangesIsAConsistentImage) {
  SetUpRegion(4, 8);
  const std::string stop = group_.path() + "/stop";
  ChildProcess child("SubscribeAndEndUntilTold", {stop});
  ASSERT_EQ(child.ReadLine(), "started");
  for (int save = 0; save < 20; ++save) {
    ASSERT_EQ(X_SaveSubscriptions(), 0);
    const std::string saved = FileText(file());
    std::vector<uint8_t> image(saved.begin(), saved.end());
    const RegionCheckReport report = CheckRegion(RegionView(image.data(), image.size()));
    ASSERT_TRUE(report.ok) << "save " << save << ": " << report.problem;
  }
  WriteFile(stop, "");
  EXPECT_EQ(child.Wait(), 0);
}

// args: cache folder, Subscriptions folder. Sets up, saves, removes the
// folder, saves again, ends; prints both results.
KREL_CHILD_MAIN(TracedSaves) {
  if (X_SetupSubscriptionAPI(4, 8, 30, 1024, args.at(0).c_str()) != 0) return 1;
  const int32_t saved = X_SaveSubscriptions();
  fs::remove_all(args.at(1));
  const int32_t failed = X_SaveSubscriptions();
  X_EndSubscriptionAPI();
  std::printf("%d %d\n", saved, failed);
  return 0;
}

// The save writes only its manager's lines, the failure's cause and code
// among them; set-up asks for a saved image and is told there is none.
TEST_F(SavedSubscriptions, TraceLinesOfTheSaveAndOfTheSetUpsQuestion) {
  test::ChildTrace trace(/*information=*/true);
  ChildProcess child("TracedSaves", {cache_.path() + "/cache", folder()});
  EXPECT_EQ(child.ReadLine(), "0 " + std::to_string(kSaveFileOpenFailed));
  ASSERT_EQ(child.Wait(), 0);
  const std::vector<std::string> texts = test::TraceTexts(trace.LogOf(child.pid()));
  auto info = [](const std::string& text) { return text + ": S_OK"; };
  auto error = [](const std::string& text, int32_t code) {
    return text + ": " + QvDebugLogger::GetResultText(code);
  };
  const std::vector<std::string> question = {
      info("Entering KrelSubscriberMgr::GetSavedSubscriptions"),
      info("KrelSubscriberMgr::GetSavedSubscriptions can't find subscription file name from "
           "registry"),
      info("Leaving KrelSubscriberMgr::GetSavedSubscriptions"),
  };
  const auto asked = std::search(texts.begin(), texts.end(), question.begin(), question.end());
  ASSERT_NE(asked, texts.end());
  EXPECT_LT(std::find(texts.begin(), texts.end(), info("Entering KrelSubscriberMgr::Initialize")),
            asked);
  EXPECT_GT(std::find(texts.begin(), texts.end(), info("Leaving KrelSubscriberMgr::Initialize")),
            asked);
  const auto set_up = std::find(texts.begin(), texts.end(), info("Leaving X_SetupSubscriptionAPI"));
  const auto ended = std::find(texts.begin(), texts.end(), info("Entering X_EndSubscriptionAPI"));
  ASSERT_LT(set_up, ended);
  const std::vector<std::string> saves(set_up + 1, ended);
  const std::vector<std::string> expected = {
      info("Entering KrelSubscriberMgr::SaveKrelSubscriptions"),
      info("Leaving KrelSubscriberMgr::SaveKrelSubscriptions"),
      info("Entering KrelSubscriberMgr::SaveKrelSubscriptions"),
      error("KrelSubscriberMgr::SaveKrelSubscriptions - ", 2),  // the folder is gone
      error("Leaving KrelSubscriberMgr::SaveKrelSubscriptions", kSaveFileOpenFailed),
      info("Leaving KrelSubscriberMgr::SaveKrelSubscriptions"),
  };
  EXPECT_EQ(saves, expected);
}

TEST(SavedSubscriptionsFileName, IsTheGroupFolderWithTheFixedTailWhenItFits) {
  const std::string tail = "/Subscriptions/KrelSubscription.dat";
  const std::string at_limit(255 - tail.size(), 'f');
  struct Case {
    const char* folder;  // nullptr: not defined
    int32_t capacity;
    bool found;
    const char* path;  // when found; the path's length goes to *length
  };
  const std::string exact = "/g" + tail;
  const std::string full = at_limit + tail;
  const std::string over_limit = at_limit + "f";
  const Case cases[] = {
      {nullptr, 256, false, nullptr},
      {"/g", 256, true, exact.c_str()},
      {"/g", static_cast<int32_t>(exact.size()) + 1, true, exact.c_str()},
      {"/g", static_cast<int32_t>(exact.size()), false, nullptr},  // no room for the NUL
      {"/g", 0, false, nullptr},
      {"/g", -5, false, nullptr},
      {"/g", INT32_MIN, false, nullptr},
      {"", 256, true, "/Subscriptions/KrelSubscription.dat"},
      {at_limit.c_str(), 256, true, full.c_str()},
      {over_limit.c_str(), 1000, false, nullptr},  // 256 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.folder ? c.folder : "(undefined)") << " in "
                                    << c.capacity);
    ScopedEnv env("TALVEN_GROUP_FOLDER_NAME", c.folder);
    std::vector<char> buffer(1024, '#');
    int32_t length = c.capacity;
    EXPECT_EQ(KrelSubscriberMgr::GetKrelSubscriptionAPIFileName(buffer.data(), &length), c.found);
    if (c.found) {
      EXPECT_STREQ(buffer.data(), c.path);
      EXPECT_EQ(length, static_cast<int32_t>(std::strlen(c.path)));
    } else {
      EXPECT_EQ(length, c.capacity);
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), '#'), 1024) << "buffer written";
    }
  }
  int32_t length = 256;
  ScopedEnv env("TALVEN_GROUP_FOLDER_NAME", "/g");
  EXPECT_FALSE(KrelSubscriberMgr::GetKrelSubscriptionAPIFileName(nullptr, &length));
  char buffer[256];
  EXPECT_FALSE(KrelSubscriberMgr::GetKrelSubscriptionAPIFileName(buffer, nullptr));
}

}  // namespace
}  // namespace krel
