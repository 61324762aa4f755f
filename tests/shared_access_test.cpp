// Who may use what the library shares: the mode and group of every object
// and file it makes, whatever the umask; users outside the subscription
// group kept out of the region, the wake-ups and the queues, also when they
// planted objects under the names first; queue file names that never lead
// out of the cache folder; a folder level swapped for a link on the way.
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KrelSubAPI.h"
#include "diag/QvDebugLogger.h"
#include "manager/KrelSubscriberMgr.h"
#include "platform/event/event_object.h"
#include "platform/process.h"
#include "platform/queue/queue_crash_points.h"
#include "platform/queue/queue_paths.h"
#include "platform/queue/qv_interfaces.h"
#include "platform/queue/qv_results.h"
#include "platform/shm/ipc_name.h"
#include "platform/unique_fd.h"
#include "platform/win_errors.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace krel {
namespace {

namespace qv = platform;
using test::ChildProcess;
using test::ScopedEnv;
using test::ScopedIpcPrefix;
using test::ScopedTempDir;
using test::Say;

constexpr char kGroupVariable[] = "KREL_SUBSCRIPTION_GROUP";
// A user outside every group of the tests, and fresh users a case may give
// the group.
constexpr uid_t kOutsider = 65534;
constexpr uid_t kMember = 65533;
constexpr uid_t kOtherMember = 65532;

// A group other than the process's own when root (root may give objects to
// any group, and children of other users may then be given it or not),
// else the process's own.
std::string TestGroup() {
  if (::geteuid() == 0) {
    if (const group* g = ::getgrnam("daemon")) return g->gr_name;
  }
  const group* own = ::getgrgid(::getegid());
  return own != nullptr ? own->gr_name : "";
}

gid_t GroupId(const std::string& name) {
  const group* g = ::getgrnam(name.c_str());
  return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
}

// Becomes user `uid` (primary group `uid` too) with `groups` ("" for
// none, else one gid) as its only supplementary group. REQUIRES: root.
bool BecomeUser(uid_t uid, const std::string& groups) {
  std::vector<gid_t> list;
  if (!groups.empty()) list.push_back(static_cast<gid_t>(std::stoul(groups)));
  if (::setgroups(list.size(), list.data()) != 0) return false;
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) return false;
  // Changing user makes the process undumpable, which hides its own /proc
  // entries from it; the library reads its executable's name there.
  return ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

std::string ShmPath(const char* name) {
  const char* prefix = std::getenv("KREL_IPC_PREFIX");
  return std::string("/dev/shm/") + (prefix != nullptr ? prefix : "") + name;
}

std::string ExecutableName() {
  std::string path;
  if (platform::ProcessExecutablePath(platform::CurrentProcessId(), &path) != 0) return {};
  return QvDebugLogger::ExecutableBaseName(path);
}

// args: umask (octal), cache folder, folder of the saved file. Makes every
// object and file the library makes (the server's region, a caching
// subscription's wake-up and queue, the saved file, the trace log) and
// says "KIND PATH MODE GID" for each (mode in octal), or "KIND PATH
// missing".
KREL_CHILD_MAIN(MakeEveryObject) {
  ::umask(static_cast<mode_t>(std::stoul(args.at(0), nullptr, 8)));
  const std::string& cache = args.at(1);
  if (X_SetupSubscriptionAPI(4, 8, 30, 1024, cache.c_str()) != 0) return 1;
  const int32_t handle = test::SubscribeTo("cacher", {{1, 1}}, {}, 0, 1);
  if (handle <= 0) return 2;
  test::SendLong(1, 1, 5);
  if (test::ReadCached(handle).result != 0) return 3;
  if (X_SaveSubscriptions() != 0) return 4;
  qv::QueueFilePaths queue;
  if (qv::MakeQueueFilePaths(cache, "cacher", &queue) != 0) return 5;
  const std::string logs = std::string(std::getenv("KREL_LOGS_PATH")) + "/Subscriptions";
  const std::string saved = args.at(2) + "/Subscriptions/KrelSubscription.dat";
  const std::pair<const char*, std::string> made[] = {
      {"shared", ShmPath("KRELIUM_SUBSCRIPTION")},
      {"shared", ShmPath("KRELIUM_SUBSCRIPTION_MUTEX")},
      {"shared", ShmPath("KRELIUM_SUBSCRIPTION_EVENTS")},
      {"folder", std::filesystem::path(cache).parent_path().string()},
      {"folder", cache},
      {"shared", queue.primary},
      {"shared", queue.overflow},
      {"shared", queue.control},
      {"saved", saved},
      {"log-folder", logs},
      {"log", logs + "/" + ExecutableName() + "_" + std::to_string(::getpid()) + ".log"},
  };
  for (const auto& [kind, path] : made) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      Say(std::string(kind) + " " + path + " missing");
      continue;
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    Say(std::string(kind) + " " + path + " " + mode + " " + std::to_string(st.st_gid));
  }
  X_Unsubscribe(handle);
  X_EndSubscriptionAPI();
  return 0;
}

// The umask must never widen a mode, nor narrow that of what is shared;
// 0 catches a mode left to the umask, 077 one that relies on it.
TEST(SharedAccess, EveryCreatedObjectHasTheModeOfItsKindWhateverTheUmask) {
  const std::string group_name = TestGroup();
  ASSERT_FALSE(group_name.empty());
  const gid_t gid = GroupId(group_name);
  struct Case {
    mode_t umask;
    bool group;
  };
  const Case cases[] = {{0, false}, {0, true}, {077, false}, {077, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("umask ") + (c.umask == 0 ? "0" : "077") +
                 (c.group ? ", group " + group_name : ", no group"));
    ScopedIpcPrefix prefix;
    ScopedTempDir root;
    test::ChildTrace trace(/*information=*/true);
    const std::string saved_folder = root.path() + "/group";
    ASSERT_EQ(::mkdir(saved_folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((saved_folder + "/Subscriptions").c_str(), 0700), 0);
    ScopedEnv saved_env("TALVEN_GROUP_FOLDER_NAME", saved_folder.c_str());
    ScopedEnv group_env(kGroupVariable, c.group ? group_name.c_str() : nullptr);
    char mask[8];
    std::snprintf(mask, sizeof mask, "%o", static_cast<unsigned>(c.umask));
    ChildProcess child("MakeEveryObject", {mask, root.path() + "/cache/queues", saved_folder});
    // What each kind must be: shared objects and queue files are used by
    // every process, the saved file written only by the server, a log
    // only by its process, which may leave it to the umask to narrow.
    const std::map<std::string, mode_t> modes = {
        {"shared", c.group ? 0660 : 0666},
        {"folder", c.group ? 0770 : 01777},
        {"saved", c.group ? 0640 : 0644},
        {"log-folder", 01777 & ~c.umask},
        {"log", 0644 & ~c.umask},
    };
    int seen = 0;
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) {
      std::istringstream in(line);
      std::string kind, path, mode_text, gid_text;
      in >> kind >> path >> mode_text >> gid_text;
      ++seen;
      ASSERT_NE(mode_text, "missing") << path;
      ASSERT_TRUE(modes.contains(kind)) << line;
      EXPECT_EQ(std::stoul(mode_text, nullptr, 8), modes.at(kind)) << path;
      if (c.group && kind != "log" && kind != "log-folder") {
        EXPECT_EQ(std::stoul(gid_text), gid) << path;
      }
    }
    EXPECT_EQ(seen, 11);
    EXPECT_EQ(child.Wait(), 0);
  }
}

// args: uid, its supplementary group ("" for none), cache folder of the
// server's queue "cacher". As that user, says for each shared object and
// queue file whether it opens for reading and writing ("NAME 0") or the
// errno of the refusal, then "subscribe handle" or "subscribe CODE".
KREL_CHILD_MAIN(UseAsUser) {
  if (!BecomeUser(static_cast<uid_t>(std::stoul(args.at(0))), args.at(1))) return 100;
  qv::QueueFilePaths queue;
  if (qv::MakeQueueFilePaths(args.at(2), "cacher", &queue) != 0) return 101;
  const std::pair<const char*, std::string> shared[] = {
      {"segment", ShmPath("KRELIUM_SUBSCRIPTION")},
      {"mutex", ShmPath("KRELIUM_SUBSCRIPTION_MUTEX")},
      {"events", ShmPath("KRELIUM_SUBSCRIPTION_EVENTS")},
      {"primary", queue.primary},
      {"overflow", queue.overflow},
      {"control", queue.control},
  };
  for (const auto& [name, path] : shared) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    Say(std::string(name) + " " + std::to_string(fd >= 0 ? 0 : errno));
    if (fd >= 0) ::close(fd);
  }
  const int32_t handle = test::SubscribeTo("visitor", {{1, 1}});
  Say("subscribe " + (handle > 0 ? std::string("handle") : std::to_string(handle)));
  if (handle > 0) X_Unsubscribe(handle);
  return 0;
}

TEST(SharedAccess, AUserNeedsTheGroupToAttachOrOpenTheQueueFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run other users";
  const std::string group_name = TestGroup();
  const gid_t gid = GroupId(group_name);
  ASSERT_NE(gid, static_cast<gid_t>(-1));
  ScopedIpcPrefix prefix;
  ScopedTempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // the cache folder's own mode decides
  const std::string cache = root.path() + "/cache";
  ScopedEnv group_env(kGroupVariable, group_name.c_str());
  ASSERT_EQ(X_SetupSubscriptionAPI(4, 8, 30, 1024, cache.c_str()), 0);
  const int32_t handle = test::SubscribeTo("cacher", {{1, 1}}, {}, 0, 1);
  ASSERT_GT(handle, 0);
  test::SendLong(1, 1, 5);  // the queue's files exist from here
  struct Case {
    const char* what;
    std::string groups;
    const char* opened;    // what every open says
    const char* subscribed;
  };
  const Case cases[] = {
      {"outside the group", "", "13", "subscribe -5"},  // EACCES, access denied
      {"in the group", std::to_string(gid), "0", "subscribe handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess child("UseAsUser", {std::to_string(kOutsider), c.groups, cache});
    for (const char* name : {"segment", "mutex", "events", "primary", "overflow", "control"}) {
      EXPECT_EQ(child.ReadLine(), std::string(name) + " " + c.opened);
    }
    EXPECT_EQ(child.ReadLine(), c.subscribed);
    EXPECT_EQ(child.Wait(), 0);
  }
  X_Unsubscribe(handle);
  X_EndSubscriptionAPI();
}

// args: uid, its supplementary group ("" for none), cache folder, and
// "hang" or "end". Sets up a server as that user and says the result;
// then waits to be killed, or ends the set-up.
KREL_CHILD_MAIN(ServeAsUser) {
  if (!BecomeUser(static_cast<uid_t>(std::stoul(args.at(0))), args.at(1))) return 100;
  const int32_t result = X_SetupSubscriptionAPI(4, 4, 30, 1024, args.at(2).c_str());
  Say(std::to_string(result));
  if (args.at(3) == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  X_EndSubscriptionAPI();
  return 0;
}

// A server that dies leaves its objects in /dev/shm, where only their owner
// may remove them, so the next server of another user takes them over. A
// user outside the group can leave such objects on purpose, before any
// server comes: taken over, they would share the region with that user.
TEST(SharedAccess, StaleObjectsOfAUserOutsideTheGroupAreNotTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run other users";
  const std::string group_name = TestGroup();
  const std::string gid = std::to_string(GroupId(group_name));
  ScopedTempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string cache = root.path() + "/cache";
  struct Case {
    const char* what;
    uid_t planter;
    std::string planter_groups;
    const char* planter_variable;  // the planter's KREL_SUBSCRIPTION_GROUP
    std::string result;            // of the member's set-up
  };
  const Case cases[] = {
      {"a user outside the group", kOutsider, "", nullptr,
       std::to_string(platform::kErrorAccessDenied)},
      {"another member of the group", kOtherMember, gid, group_name.c_str(), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedIpcPrefix prefix;
    {
      ScopedEnv planter_env(kGroupVariable, c.planter_variable);
      ChildProcess planter("ServeAsUser",
                           {std::to_string(c.planter), c.planter_groups, cache, "hang"});
      ASSERT_EQ(planter.ReadLine(), "0");
      planter.Kill(SIGKILL);
      planter.Wait();
    }
    struct stat st;
    ASSERT_EQ(::stat(ShmPath("KRELIUM_SUBSCRIPTION").c_str(), &st), 0) << "nothing left behind";
    ASSERT_EQ(st.st_uid, c.planter);
    ScopedEnv member_env(kGroupVariable, group_name.c_str());
    ChildProcess member("ServeAsUser", {std::to_string(kMember), gid, cache, "end"});
    EXPECT_EQ(member.ReadLine(), c.result);
    EXPECT_EQ(member.Wait(), 0);
    // Root may remove what the others may not: it replaces them, and its
    // own go with it.
    EXPECT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, cache.c_str()), 0);
    X_EndSubscriptionAPI();
    EXPECT_TRUE(prefix.Leftovers().empty());
  }
}

// args: uid, its supplementary group ("" for none). Subscribes as that
// user and says "handle" or the failing code.
KREL_CHILD_MAIN(SubscribeAsUser) {
  if (!BecomeUser(static_cast<uid_t>(std::stoul(args.at(0))), args.at(1))) return 100;
  const int32_t handle = test::SubscribeTo("visitor", {{1, 1}});
  Say(handle > 0 ? std::string("handle") : std::to_string(handle));
  if (handle > 0) X_Unsubscribe(handle);
  return 0;
}

// A user outside the group may also run a server of its own under the
// names before the group's comes: its region, open to everyone, is not
// one the group's subscribers attach to.
TEST(SharedAccess, ARegionOfAUserOutsideTheGroupIsNotAttachedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run other users";
  const std::string group_name = TestGroup();
  const std::string gid = std::to_string(GroupId(group_name));
  ScopedTempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string cache = root.path() + "/cache";
  struct Case {
    const char* what;
    uid_t server;
    std::string server_groups;
    const char* server_variable;  // the server's KREL_SUBSCRIPTION_GROUP
    std::string subscribed;       // what the member's subscription says
  };
  const Case cases[] = {
      {"a user outside the group", kOutsider, "", nullptr,
       std::to_string(-platform::kErrorAccessDenied)},
      {"another member of the group", kOtherMember, gid, group_name.c_str(), "handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedIpcPrefix prefix;
    std::unique_ptr<ChildProcess> server;
    {
      ScopedEnv server_env(kGroupVariable, c.server_variable);
      server = std::make_unique<ChildProcess>(
          "ServeAsUser", std::vector<std::string>{std::to_string(c.server), c.server_groups,
                                                  cache, "hang"});
      ASSERT_EQ(server->ReadLine(), "0");
    }
    ScopedEnv member_env(kGroupVariable, group_name.c_str());
    ChildProcess member("SubscribeAsUser", {std::to_string(kMember), gid});
    EXPECT_EQ(member.ReadLine(), c.subscribed);
    EXPECT_EQ(member.Wait(), 0);
    server->Kill(SIGKILL);
    server->Wait();
    // Root removes what the killed server left.
    EXPECT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, cache.c_str()), 0);
    X_EndSubscriptionAPI();
    EXPECT_TRUE(prefix.Leftovers().empty());
  }
}

// args: uid, its supplementary group ("" for none). Opens the events
// object as that user and says the result; then ends without closing it,
// as a process that dies does: an object it made stays, ready, with nobody
// holding it.
KREL_CHILD_MAIN(EventsAsUser) {
  if (!BecomeUser(static_cast<uid_t>(std::stoul(args.at(0))), args.at(1))) return 100;
  std::unique_ptr<platform::EventObject> object;
  Say(std::to_string(platform::EventObject::Open(platform::IpcPrefix(), 1000, &object)));
  std::_Exit(0);
}

// The events object is used by whoever finds it ready, even when nobody
// holds it any more: one left by a user outside the group would carry the
// group's wake-ups. A member refuses it; root, who may remove it, puts the
// group's own in its place.
TEST(SharedAccess, AnEventsObjectOfAUserOutsideTheGroupIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run other users";
  const std::string group_name = TestGroup();
  const gid_t gid = GroupId(group_name);
  ScopedIpcPrefix prefix;
  {
    ChildProcess outsider("EventsAsUser", {std::to_string(kOutsider), ""});
    ASSERT_EQ(outsider.ReadLine(), "0");
    ASSERT_EQ(outsider.Wait(), 0);
  }
  const std::string path = ShmPath("KRELIUM_SUBSCRIPTION_EVENTS");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, kOutsider);
  ScopedEnv group_env(kGroupVariable, group_name.c_str());
  {
    ChildProcess member("EventsAsUser", {std::to_string(kMember), std::to_string(gid)});
    EXPECT_EQ(member.ReadLine(), std::to_string(platform::kErrorAccessDenied));
    EXPECT_EQ(member.Wait(), 0);
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOutsider);
  std::unique_ptr<platform::EventObject> object;
  ASSERT_EQ(platform::EventObject::Open(platform::IpcPrefix(), 1000, &object), 0);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, gid);
}

// Swaps the folder level just made for a symbolic link to a victim file,
// once, as someone who may write in its parent could.
struct LevelSwap {
  std::string level;
  std::string victim;
  bool done = false;
};

void SwapLevelForLink(qv::QueueCrashPoint point, void* context) {
  auto* swap = static_cast<LevelSwap*>(context);
  if (point != qv::QueueCrashPoint::kFolderLevelMade || swap->done) return;
  swap->done = true;
  if (::rename(swap->level.c_str(), (swap->level + ".moved").c_str()) != 0 ||
      ::symlink(swap->victim.c_str(), swap->level.c_str()) != 0) {
    ADD_FAILURE() << "could not swap " << swap->level;
  }
}

// Between making a level and giving it its mode and group, the level is
// swapped for a link: the mode and group must not reach what the link
// points at (as root, any file of the system), and the queue is not made.
TEST(SharedAccess, AFolderLevelSwappedForALinkPassesNoAccessOn) {
  const std::string group_name = TestGroup();
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "group " + group_name : "no group");
    ScopedEnv group_env(kGroupVariable, group ? group_name.c_str() : nullptr);
    ScopedTempDir root;
    LevelSwap swap{root.path() + "/queues", root.path() + "/victim"};
    { qv::UniqueFd made(::open(swap.victim.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }
    ASSERT_EQ(::chmod(swap.victim.c_str(), 0600), 0);
    struct stat before;
    ASSERT_EQ(::stat(swap.victim.c_str(), &before), 0);
    qv::SetQueueStepObserver(&SwapLevelForLink, &swap);
    std::unique_ptr<qv::IQvQueueWriter> writer;
    ASSERT_EQ(qv::CreateQvQueueWriter(&writer), 0);
    const int32_t opened = writer->Open("q", swap.level, 4096, 638, 0);
    qv::SetQueueStepObserver(nullptr, nullptr);
    ASSERT_TRUE(swap.done);
    EXPECT_EQ(opened, qv::HresultFromWin32(qv::kErrorPathNotFound));
    struct stat after;
    ASSERT_EQ(::stat(swap.victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_size, 0);
  }
}

// The folder levels and files of one queue, and how each must look at
// every step of its making.
struct MakingWatch {
  std::vector<std::string> paths;
  bool group = false;
  gid_t gid = 0;
  int steps = 0;
  std::vector<std::string> open_too_soon;
};

void CheckEveryPathIsPrivateOrShared(qv::QueueCrashPoint point, void* context) {
  if (point != qv::QueueCrashPoint::kFolderLevelMade &&
      point != qv::QueueCrashPoint::kQueueFileMade) {
    return;
  }
  auto* watch = static_cast<MakingWatch*>(context);
  ++watch->steps;
  for (const std::string& path : watch->paths) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    const mode_t mode = st.st_mode & 07777;
    const mode_t shared = S_ISDIR(st.st_mode) ? (watch->group ? 0770 : 01777)
                                              : (watch->group ? 0660 : 0666);
    const bool is_private = (mode & 077) == 0;
    const bool is_shared = mode == shared && (!watch->group || st.st_gid == watch->gid);
    if (!is_private && !is_shared) {
      char text[64];
      std::snprintf(text, sizeof text, " mode %o group %u", static_cast<unsigned>(mode),
                    static_cast<unsigned>(st.st_gid));
      watch->open_too_soon.push_back(path + text);
    }
  }
}

// A folder level or queue file is private to its maker until it has both
// its shared mode and its group: made with the shared mode under the
// maker's own group (as the umask 0 of a service leaves it), a member of
// that group could open a file in the moment before it is given the
// subscription group, and keep reading the subscription's values.
TEST(SharedAccess, QueueFoldersAndFilesAreNeverOpenToTheMakersOwnGroup) {
  const std::string group_name = TestGroup();
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "group " + group_name : "no group");
    ScopedEnv group_env(kGroupVariable, group ? group_name.c_str() : nullptr);
    ScopedTempDir root;
    const std::string folder = root.path() + "/queues/here";
    MakingWatch watch;
    watch.paths = {root.path() + "/queues", folder, folder + "/q.queue", folder + "/q.overflow",
                   folder + "/q.control"};
    watch.group = group;
    watch.gid = group ? GroupId(group_name) : 0;
    const mode_t old_mask = ::umask(0);
    qv::SetQueueStepObserver(&CheckEveryPathIsPrivateOrShared, &watch);
    std::unique_ptr<qv::IQvQueueWriter> writer;
    ASSERT_EQ(qv::CreateQvQueueWriter(&writer), 0);
    const int32_t opened = writer->Open("q", folder, 4096, 638, 0);
    qv::SetQueueStepObserver(nullptr, nullptr);
    ::umask(old_mask);
    EXPECT_EQ(opened, 0);
    // Two levels and three files.
    EXPECT_EQ(watch.steps, 5);
    for (const std::string& seen : watch.open_too_soon) ADD_FAILURE() << seen;
    writer.reset();
  }
}

// Everything under `folder`, relative to it, sorted.
std::vector<std::string> Everything(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    found.push_back(std::filesystem::relative(entry.path(), folder).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A subscription's name is its queue's name: whatever it holds, the three
// files are made in the cache folder under the encoded name, and nowhere
// else.
TEST(SharedAccess, QueueFilesOfAnyNameStayInTheCacheFolder) {
  const struct {
    const char* name;
    const char* stem;
  } cases[] = {
      {"../escape", "..%2Fescape"},
      {"/etc/cron.d/x", "%2Fetc%2Fcron.d%2Fx"},
      {"a/../../b", "a%2F..%2F..%2Fb"},
      {"..", ".."},
      {".", "."},
      {"..\\up", "..%5Cup"},
      {"%2e%2e%2f", "%252e%252e%252f"},
      {"new\nline", "new%0Aline"},
  };
  ScopedIpcPrefix prefix;
  ScopedTempDir root;
  const std::string cache = root.path() + "/cache";
  ASSERT_EQ(X_SetupSubscriptionAPI(16, 16, 30, 1024, cache.c_str()), 0);
  std::vector<int32_t> handles;
  std::vector<std::string> expected = {"cache"};
  for (const auto& c : cases) {
    const int32_t handle = test::SubscribeTo(c.name, {{1, 1}}, {}, 0, 1);
    EXPECT_GT(handle, 0) << c.name;
    if (handle > 0) handles.push_back(handle);
    // Under a prefix, as here, the stem starts with the prefix and '@'.
    for (const char* suffix : {".queue", ".overflow", ".control"}) {
      expected.push_back("cache/" + qv::SanitiseQueueName(prefix.prefix()) + "@" + c.stem + suffix);
    }
  }
  test::SendLong(1, 1, 5);  // every queue gets the value
  for (const int32_t handle : handles) EXPECT_EQ(test::ReadCached(handle).value, 5);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Everything(root.path()), expected);
  for (const int32_t handle : handles) X_Unsubscribe(handle);
  X_EndSubscriptionAPI();
}

// The header's copy of the cache folder lies in the region, which every
// user of the region may write. The server keeps to the folder it was
// given: following a rewritten one, it would make folders (open to
// everyone) and files wherever it may, as root anywhere.
TEST(SharedAccess, TheServerKeepsToTheCacheFolderItWasGiven) {
  ScopedIpcPrefix prefix;
  ScopedTempDir root;
  const std::string given = root.path() + "/given";
  const std::string elsewhere = root.path() + "/elsewhere";
  ASSERT_EQ(X_SetupSubscriptionAPI(4, 8, 30, 1024, given.c_str()), 0);
  const int32_t handle = test::SubscribeTo("cacher", {{1, 1}}, {}, 0, 1);
  ASSERT_GT(handle, 0);
  char* location = TheManager().Header()->CachedLocation;
  std::snprintf(location, kCachedLocationSize, "%s", elsewhere.c_str());
  test::SendLong(1, 1, 5);
  EXPECT_EQ(test::ReadCached(handle).value, 5);
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  std::snprintf(location, kCachedLocationSize, "%s", given.c_str());
  X_Unsubscribe(handle);
  X_EndSubscriptionAPI();
}

}  // namespace
}  // namespace krel
