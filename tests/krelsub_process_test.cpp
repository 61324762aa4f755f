// The krelsub tool run as its users run it: `server`, `watch`, `info`,
// `save` and `dump` as separate processes over one region, under the test's own
// KREL_IPC_PREFIX. Each test would catch a command that reads the wrong
// field, writes the wrong bytes, leaves objects or files behind, or does
// not sweep.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "KrelSubAPI.h"
#include "region/region_geometry.h"
#include "region/region_layout.h"
#include "support/file_text.h"
#include "support/program_process.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using krel::test::FileText;
using krel::test::FolderEntries;
using krel::test::ProgramLimits;
using krel::test::ProgramProcess;
using krel::test::ProgramResult;
using krel::test::RunProgram;
using krel::test::WriteFile;

// What `krelsub server` sets up (tools/krelsub/server_command.cpp).
constexpr uint32_t kServerSubscribers = 32;
constexpr uint32_t kServerPairs = 4096;
constexpr uint32_t kServerTimeout = 30;
constexpr uint32_t kServerCacheFileSize = 1024;
constexpr uint32_t kServerStopQueuing = 0x200000;
// A record the server never changes: a watcher of it never collects, so
// its LastReadTime stays as the test leaves it.
constexpr const char* kQuietPair = "5000:1";

const std::string kTool = KRELSUB_PATH;

// A JSON object of string and number values, as `info --json` prints it:
// key -> the value's text (strings decoded). Nothing for anything else, so
// a malformed object fails the test that reads it.
std::optional<std::map<std::string, std::string>> ParseFlatJson(const std::string& text) {
  size_t at = 0;
  const auto skip_space = [&] {
    while (at < text.size() && std::strchr(" \t\r\n", text[at]) != nullptr) ++at;
  };
  const auto take = [&](char c) {
    skip_space();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  const auto string_value = [&]() -> std::optional<std::string> {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (at < text.size() && text[at] != '"') {
      const auto c = static_cast<unsigned char>(text[at++]);
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (at >= text.size()) return std::nullopt;
      const char e = text[at++];
      const char* simple = std::strchr("\"\\/bfnrt", e);
      if (simple != nullptr && e != '\0') {
        out.push_back("\"\\/\b\f\n\r\t"[simple - "\"\\/bfnrt"]);
      } else if (e == 'u' && at + 4 <= text.size()) {
        const unsigned code = std::stoul(text.substr(at, 4), nullptr, 16);
        at += 4;
        if (code >= 0x80) return std::nullopt;  // the tool escapes only controls
        out.push_back(static_cast<char>(code));
      } else {
        return std::nullopt;
      }
    }
    if (at >= text.size()) return std::nullopt;
    ++at;
    return out;
  };
  std::map<std::string, std::string> values;
  if (!take('{')) return std::nullopt;
  do {
    const std::optional<std::string> key = string_value();
    if (!key || !take(':')) return std::nullopt;
    skip_space();
    if (at < text.size() && text[at] == '"') {
      const std::optional<std::string> value = string_value();
      if (!value) return std::nullopt;
      values[*key] = *value;
    } else {
      const size_t start = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      if (at == start) return std::nullopt;
      values[*key] = text.substr(start, at - start);
    }
  } while (take(','));
  if (!take('}')) return std::nullopt;
  skip_space();
  if (at != text.size()) return std::nullopt;
  return values;
}

// Each test: its own prefix, and a group folder whose name needs escaping
// in JSON, so that the cache folder the server takes from it and `info`
// reports does too.
class KrelsubProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::create_directory(group_)); }

  // Watchers end before the server, so that the last process to leave the
  // region leaves through its own clean-up, even after a failed check.
  void TearDown() override {
    StopWatches();
    if (server_ != nullptr && server_->Running()) StopServer();
  }

  // `krelsub server 30 --sweep SWEEP`, once it has set the region up. The
  // run time ends a server a failed test forgot.
  void StartServer(const char* sweep) { StartServerWith({"--sweep", sweep}); }

  // `krelsub server 30 FLAGS...`, once it has said what it set up; the
  // server then said this first line.
  std::string StartServerWith(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"server", "30"};
    args.insert(args.end(), flags.begin(), flags.end());
    server_ = std::make_unique<ProgramProcess>(kTool, args);
    const std::string first = server_->ReadLine();
    EXPECT_NE(first.find("krelsub server: changing records"), std::string::npos) << first;
    const std::string region = server_->ReadLine();
    EXPECT_NE(region.find("  region: "), std::string::npos) << region;
    return first;
  }
  ProgramProcess* server() { return server_.get(); }

  // `krelsub watch NAME PAIRS...` once subscribed; *handle gets its handle.
  ProgramProcess* StartWatch(const std::string& name, const std::vector<std::string>& pairs,
                             int32_t* handle = nullptr) {
    std::vector<std::string> args = {"watch", name};
    args.insert(args.end(), pairs.begin(), pairs.end());
    watches_.push_back(std::make_unique<ProgramProcess>(kTool, args));
    const std::string first = watches_.back()->ReadLine();
    int parsed = 0;
    EXPECT_EQ(std::sscanf(first.c_str(), "watching as %*s (handle %d)", &parsed), 1) << first;
    if (handle != nullptr) *handle = parsed;
    return watches_.back().get();
  }

  std::map<std::string, std::string> InfoJson() {
    const ProgramResult info = RunProgram(kTool, {"info", "--json"});
    EXPECT_EQ(info.status, 0) << info.err;
    const auto values = ParseFlatJson(info.out);
    EXPECT_TRUE(values.has_value()) << info.out;
    return values.value_or(std::map<std::string, std::string>{});
  }

  // Ends a command as Ctrl-C does; it must exit with 0. Its standard output.
  static std::string StopWith(ProgramProcess* process, int signal) {
    process->Signal(signal);
    std::string out, err;
    process->ReadToEnd(&out, &err);
    EXPECT_EQ(process->Wait(), 0) << err;
    return out;
  }

  void StopWatches() {
    for (auto& watch : watches_) {
      if (watch->Running()) StopWith(watch.get(), SIGINT);
    }
  }

  // Ends the watchers, then the server; the server's last line, its
  // summary.
  std::string StopServer() {
    StopWatches();
    std::string out = StopWith(server_.get(), SIGINT);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.rfind('\n') + 1);
  }

  const krel::test::ScopedIpcPrefix& prefix() const { return prefix_; }
  const std::string& work() const { return work_.path(); }
  const std::string& group() const { return group_; }

 private:
  krel::test::ScopedIpcPrefix prefix_;
  krel::test::ScopedTempDir work_;
  const std::string group_ = work_.path() + "/group \"quoted\" \\ \t";
  krel::test::ScopedEnv group_env_{"TALVEN_GROUP_FOLDER_NAME", group_.c_str()};
  std::unique_ptr<ProgramProcess> server_;
  std::vector<std::unique_ptr<ProgramProcess>> watches_;
};

TEST_F(KrelsubProcess, InfoReportsTheServersLimitsAndTheWatchersPairs) {
  StartServer("0");
  auto watch = StartWatch("me", {"5:1", "5:2", "7:3"});

  const std::map<std::string, std::string> info = InfoJson();
  const uint64_t region_size =
      krel::ComputeRegionGeometry(kServerSubscribers, kServerPairs).total_size;
  const std::map<std::string, std::string> expected = {
      {"TotalSubscribers", "1"},
      {"MaxSubscribers", std::to_string(kServerSubscribers)},
      {"TotalRecordFieldPairs", "3"},
      {"MaxRecordFieldPairs", std::to_string(kServerPairs)},
      {"TotalReservedMem", std::to_string(region_size)},
      {"Timeout", std::to_string(kServerTimeout)},
      {"CachedFileSize", std::to_string(kServerCacheFileSize)},
      {"CachedLocation", group() + "/Subscriptions/Cache"},
      {"StopQueuingFileSize", std::to_string(kServerStopQueuing)},
  };
  EXPECT_EQ(info, expected);

  const ProgramResult text = RunProgram(kTool, {"info"});
  EXPECT_EQ(text.status, 0) << text.err;
  for (const char* part : {
           "subscribers       1 in use of 32\n",
           "pairs             3 in use of 131,072, at most 4,096 per subscriber\n",
           "default time-out  30 minutes\n",
           "\\\"quoted\\\" \\\\ \\t/Subscriptions",
       }) {
    EXPECT_NE(text.out.find(part), std::string::npos) << part << " in\n" << text.out;
  }
  StopWith(watch, SIGINT);
  EXPECT_EQ(InfoJson()["TotalSubscribers"], "0");
  StopServer();
}

TEST_F(KrelsubProcess, WithoutAServerCommandsFailAndLeaveNothing) {
  const std::string file = work() + "/image.dat";
  const std::vector<std::vector<std::string>> commands = {
      {"info"}, {"info", "--json"}, {"save", file}, {"dump"}, {"dump", "--used"}};
  for (const auto& args : commands) {
    const ProgramResult r = RunProgram(kTool, args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("no subscription region: 2 \"0x2\""), std::string::npos) << r.err;
  }
  EXPECT_EQ(FolderEntries(work()), std::vector<std::string>{fs::path(group()).filename()});
  EXPECT_TRUE(prefix().Leftovers().empty());
}

// The header fields of a saved image, read from its first bytes.
KrelSubscriptionHeader ReadHeader(const std::string& path) {
  KrelSubscriptionHeader header{};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(&header), sizeof header);
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(sizeof header));
  return header;
}

void ExpectImageMatchesInfo(const std::string& path,
                            const std::map<std::string, std::string>& info) {
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(std::to_string(fs::file_size(path)), info.at("TotalReservedMem"));
  const KrelSubscriptionHeader h = ReadHeader(path);
  EXPECT_EQ(h.Version, kRegionVersion);
  EXPECT_EQ(std::to_string(h.MaxSubscribers), info.at("MaxSubscribers"));
  EXPECT_EQ(std::to_string(h.MaxRecordFieldPairs), info.at("MaxRecordFieldPairs"));
  EXPECT_EQ(std::to_string(h.TotalSubscribers), info.at("TotalSubscribers"));
  EXPECT_EQ(std::to_string(h.TotalRecordFieldPairs), info.at("TotalRecordFieldPairs"));
  EXPECT_EQ(std::to_string(h.TotalReservedMem), info.at("TotalReservedMem"));
  EXPECT_EQ(std::to_string(h.Timeout), info.at("Timeout"));
  EXPECT_EQ(std::to_string(h.CachedFileSize), info.at("CachedFileSize"));
  EXPECT_EQ(std::to_string(h.StopQueuingFileSize), info.at("StopQueuingFileSize"));
  EXPECT_EQ(std::string(h.CachedLocation, strnlen(h.CachedLocation, sizeof h.CachedLocation)),
            info.at("CachedLocation"));
  EXPECT_EQ(h.RecordArrayPointer, kHeaderSize);
}

// The names of the active subscriber slots in a saved image: the image is
// the whole region, not its header alone.
std::vector<std::string> SavedSubscriberNames(const std::string& path) {
  const KrelSubscriptionHeader h = ReadHeader(path);
  const std::string image = FileText(path);
  std::vector<std::string> names;
  const uint64_t end =
      uint64_t{h.SubscriberListPointer} + uint64_t{h.MaxSubscribers} * sizeof(KrelSubscriberStruct);
  EXPECT_LE(end, image.size());
  if (end > image.size()) return names;
  for (uint32_t i = 0; i < h.MaxSubscribers; ++i) {
    KrelSubscriberStruct slot{};
    std::memcpy(&slot, image.data() + h.SubscriberListPointer + uint64_t{i} * sizeof slot,
                sizeof slot);
    if (slot.State == kSlotActive) {
      names.emplace_back(slot.SubscriberName,
                         strnlen(slot.SubscriberName, sizeof slot.SubscriberName));
    }
  }
  return names;
}

TEST_F(KrelsubProcess, SaveWritesTheRegionImageAndReplacesAnOldFileWhole) {
  StartServer("0");
  StartWatch("saver", {"5:1", "9:4"});
  const std::map<std::string, std::string> info = InfoJson();
  const std::string file = work() + "/image.dat";

  const ProgramResult first = RunProgram(kTool, {"save", file});
  ASSERT_EQ(first.status, 0) << first.err;
  ExpectImageMatchesInfo(file, info);
  EXPECT_EQ(SavedSubscriberNames(file), std::vector<std::string>{"saver"});
  EXPECT_NE(first.out.find(" bytes written to " + file), std::string::npos) << first.out;

  // An old file larger than the image, with a second name: a rename puts
  // a new file under FILE and leaves the old one whole under the other
  // name; writing FILE in place would change both.
  const std::string old_bytes(30'000'000, '\xAB');
  const std::string kept = work() + "/kept.dat";
  WriteFile(file, old_bytes);
  ASSERT_EQ(link(file.c_str(), kept.c_str()), 0);
  // A symbolic link at FILE is replaced itself; its target is not written.
  const std::string target = work() + "/target.dat";
  const std::string linked = work() + "/linked.dat";
  WriteFile(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);

  for (const std::string& path : {file, linked}) {
    const ProgramResult again = RunProgram(kTool, {"save", path});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    ExpectImageMatchesInfo(path, info);
    EXPECT_EQ(SavedSubscriberNames(path), std::vector<std::string>{"saver"});
  }
  EXPECT_EQ(FileText(kept), old_bytes);
  EXPECT_EQ(FileText(target), "precious");
  // Nothing of the saves' own is left beside FILE.
  EXPECT_EQ(FolderEntries(work()),
            (std::vector<std::string>{fs::path(group()).filename(), "image.dat", "kept.dat",
                                      "linked.dat", "target.dat"}));
  StopServer();
}

TEST_F(KrelsubProcess, FailedSavesLeaveFileAndFolderAsTheyWere) {
  StartServer("0");
  const std::string file = work() + "/image.dat";
  WriteFile(file, "old image");
  ASSERT_EQ(mkdir((work() + "/sub").c_str(), 0755), 0);
  const std::vector<std::string> before = FolderEntries(work());
  struct Case {
    const char* what;
    std::string file;
    ProgramLimits limits;
    std::string message;
  };
  const Case cases[] = {
      {"missing folder", work() + "/nope/image.dat", {},
       "folder '" + work() + "/nope' does not exist"},
      {"FILE is a folder", work() + "/sub", {}, "is a folder"},
      {"FILE ends in a slash", work() + "/sub/", {}, "names a folder, not a file"},
      // A write past the size limit fails the library's save with -2057.
      {"library failure", file, ProgramLimits{1 << 20},
       "saving: -2057 \"Failed to save subscription information to file\""},
  };
  for (const Case& c : cases) {
    const ProgramResult r = RunProgram(kTool, {"save", c.file}, c.limits);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(FolderEntries(work()), before) << c.what;
    EXPECT_TRUE(FolderEntries(work() + "/sub").empty()) << c.what;
  }
  EXPECT_EQ(FileText(file), "old image");
  StopServer();
}

// This process attached to the server's region for as long as it lives:
// the manager is one per process, and the next test needs it free.
class AttachedHere {
 public:
  AttachedHere() { EXPECT_EQ(X_GetSubscriptionInfoV2(&info_), 0); }
  ~AttachedHere() { X_EndSubscriptionAPI(); }
  AttachedHere(const AttachedHere&) = delete;
  AttachedHere& operator=(const AttachedHere&) = delete;

  uint32_t Subscribers() {
    EXPECT_EQ(X_GetSubscriptionInfoV2(&info_), 0);
    return info_.TotalSubscribers;
  }

 private:
  tagKrelSubscriptionInfoV2 info_{};
};

// How long a test waits for the server's next sweep at one a second.
constexpr auto kSweepWait = std::chrono::seconds(10);

TEST_F(KrelsubProcess, ServerSweepsOutASubscriberThatStoppedReading) {
  StartServer("1");
  int32_t stale_handle = 0;
  auto stale = StartWatch("stale", {kQuietPair}, &stale_handle);
  auto fresh = StartWatch("fresh", {kQuietPair});
  // This process attaches only to make the subscriber look stale: a day
  // since its last read, far past its 30 minutes.
  std::optional<AttachedHere> here(std::in_place);
  ASSERT_EQ(here->Subscribers(), 2u);
  krel::test::SetLastReadTime(stale_handle, GetCurrentDateTime() - 1.0);

  const auto deadline = std::chrono::steady_clock::now() + kSweepWait;
  uint32_t subscribers = 2;
  while (subscribers != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    subscribers = here->Subscribers();
  }
  here.reset();
  EXPECT_EQ(subscribers, 1u);
  // The removed subscriber learns of it on its next wait.
  std::string out, err;
  stale->ReadToEnd(&out, &err, 5000);
  EXPECT_EQ(stale->Wait(5000), 1);
  EXPECT_NE(err.find("-2034"), std::string::npos) << err;
  EXPECT_TRUE(fresh->Running());
  const std::map<std::string, std::string> after = InfoJson();
  EXPECT_EQ(after.at("TotalSubscribers"), "1");
  EXPECT_EQ(after.at("TotalRecordFieldPairs"), "1");
  const std::string summary = StopServer();
  const size_t last = summary.rfind(", ");
  ASSERT_NE(last, std::string::npos) << summary;
  unsigned sweeps = 0;
  EXPECT_EQ(std::sscanf(summary.c_str() + last + 2, "%u sweep", &sweeps), 1) << summary;
  EXPECT_GE(sweeps, 1u) << summary;
}

TEST_F(KrelsubProcess, SweepZeroNeverSweeps) {
  StartServer("0");
  int32_t handle = 0;
  auto stale = StartWatch("stale", {kQuietPair}, &handle);
  {
    AttachedHere here;
    krel::test::SetLastReadTime(handle, GetCurrentDateTime() - 1.0);
    // Longer than the shortest interval --sweep takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(here.Subscribers(), 1u);
  }
  EXPECT_TRUE(stale->Running());
  const std::string summary = StopServer();
  EXPECT_EQ(summary.find("sweep"), std::string::npos) << summary;
}

// Every limit set-up takes comes from its flag, as the library reports it.
TEST_F(KrelsubProcess, ServerFlagsSetTheRegionUp) {
  const std::string queues = work() + "/queues";
  StartServerWith({"--sweep", "0", "--subscribers", "7", "--pairs=33", "--timeout", "12",
                   "--cache-size", "2048", "--cache-folder", queues, "--stop-queuing", "4096"});
  const std::map<std::string, std::string> expected = {
      {"TotalSubscribers", "0"},
      {"MaxSubscribers", "7"},
      {"TotalRecordFieldPairs", "0"},
      {"MaxRecordFieldPairs", "33"},
      {"TotalReservedMem", std::to_string(krel::ComputeRegionGeometry(7, 33).total_size)},
      {"Timeout", "12"},
      {"CachedFileSize", "2048"},
      {"CachedLocation", queues},
      {"StopQueuingFileSize", "4096"},
  };
  EXPECT_EQ(InfoJson(), expected);
  StopServer();
}

// --rate sets how many changes a second the server reports: none for 0,
// and never more than the rate allows over the run.
TEST_F(KrelsubProcess, ServerChangesFieldsAtTheRateGiven) {
  struct Case {
    const char* rate;
    uint64_t at_least;
    uint64_t at_most;
  };
  // One second each; the lower bound leaves a loaded machine half of it.
  const Case cases[] = {{"0", 0, 0}, {"2000", 1000, 2000}};
  for (const Case& c : cases) {
    const ProgramResult run = RunProgram(kTool, {"server", "1", "--sweep", "0", "--rate", c.rate});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::string(", ") + (c.rate[0] == '0' ? "0" : "2,000") +
                           " times a second"),
              std::string::npos)
        << run.out;
    const size_t summary = run.out.rfind("krelsub server: ");
    ASSERT_NE(summary, std::string::npos) << run.out;
    std::string line = run.out.substr(summary);
    line.erase(std::remove(line.begin(), line.end(), ','), line.end());
    unsigned long long changes = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "krelsub server: %llu changes", &changes), 1) << line;
    EXPECT_GE(changes, c.at_least) << c.rate;
    EXPECT_LE(changes, c.at_most) << c.rate;
  }
  EXPECT_TRUE(prefix().Leftovers().empty());
}

// SIGUSR1 asks the server to save the subscriptions where the library
// saves them; the server says where, counts the save and keeps serving.
TEST_F(KrelsubProcess, SigusrOneSavesTheSubscriptions) {
  StartServer("0");
  StartWatch("kept", {"5:1", "9:4"});
  // A fresh group folder: the server makes Subscriptions/ to save in.
  ASSERT_FALSE(fs::exists(group() + "/Subscriptions"));
  server()->Signal(SIGUSR1);
  // Past the progress lines, one a second.
  std::string said = server()->ReadLine();
  while (said.rfind("  ", 0) == 0) said = server()->ReadLine();
  const std::string file = group() + "/Subscriptions/KrelSubscription.dat";
  EXPECT_EQ(said, "krelsub server: saved the subscriptions to " + file);
  EXPECT_EQ(SavedSubscriberNames(file), std::vector<std::string>{"kept"});
  EXPECT_TRUE(server()->Running());
  const std::string summary = StopServer();
  EXPECT_NE(summary.find(", 1 save"), std::string::npos) << summary;
}

// Without a group folder there is nowhere to save: the server says so on
// standard error, saves nothing and goes on.
TEST_F(KrelsubProcess, SigusrOneWithoutAGroupFolderSavesNothing) {
  krel::test::ScopedEnv no_group("TALVEN_GROUP_FOLDER_NAME", nullptr);
  StartServerWith({"--sweep", "0", "--cache-folder", work() + "/queues"});
  server()->Signal(SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server()->Running());
  server()->Signal(SIGINT);
  std::string out, err;
  server()->ReadToEnd(&out, &err);
  EXPECT_EQ(server()->Wait(), 0) << err;
  EXPECT_NE(err.find("krelsub server: nothing saved: TALVEN_GROUP_FOLDER_NAME is not set"),
            std::string::npos)
      << err;
  EXPECT_EQ(out.find("save"), std::string::npos) << out;
  EXPECT_EQ(FolderEntries(group()), std::vector<std::string>{});
}

// A configuration file's limits set the region up; a flag wins over the
// file's value. A file that does not enable subscriptions, or that is
// missing, fails with 1 and the library's message, and nothing is made.
TEST_F(KrelsubProcess, ServerSetsUpFromAConfigurationFile) {
  const std::string config = work() + "/server.config";
  const std::string queues = work() + "/file queues";
  WriteFile(config, "<?xml version=\"1.0\"?>\n<MORVAL><Subscriptions Enabled=\"yes\">"
                    "<MaxSubscribers>9</MaxSubscribers><MaxRecordFields>50</MaxRecordFields>"
                    "<Timeout>45</Timeout><CacheFileSize>3072</CacheFileSize>"
                    "<CacheFilePath>" + queues + "</CacheFilePath>"
                    "<StopQueuingFileSize>8192</StopQueuingFileSize>"
                    "</Subscriptions></MORVAL>\n");
  const std::string disabled = work() + "/disabled.config";
  WriteFile(disabled, "<?xml version=\"1.0\"?>\n<MORVAL><Subscriptions Enabled=\"no\">"
                      "</Subscriptions></MORVAL>\n");
  struct Failing {
    std::string file;
    const char* says;
  };
  const Failing failing[] = {
      {disabled, "does not enable subscriptions"},
      {work() + "/missing.config", "-2033"},
  };
  for (const Failing& f : failing) {
    const ProgramResult r = RunProgram(kTool, {"server", "1", "--config", f.file});
    EXPECT_EQ(r.status, 1) << f.file;
    EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
    EXPECT_TRUE(prefix().Leftovers().empty()) << f.file;
  }
  StartServerWith({"--sweep", "0", "--config", config, "--pairs", "20"});
  const std::map<std::string, std::string> expected = {
      {"TotalSubscribers", "0"},
      {"MaxSubscribers", "9"},
      {"TotalRecordFieldPairs", "0"},
      {"MaxRecordFieldPairs", "20"},
      {"TotalReservedMem", std::to_string(krel::ComputeRegionGeometry(9, 20).total_size)},
      {"Timeout", "45"},
      {"CachedFileSize", "3072"},
      {"CachedLocation", queues},
      {"StopQueuingFileSize", "8192"},
  };
  EXPECT_EQ(InfoJson(), expected);
  StopServer();
}

// How many lines of `text` begin with `prefix`.
size_t LinesStartingWith(const std::string& text, const std::string& prefix) {
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++count;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

// How many lines of `text` are field bitmap rows: a row number of four or
// more digits, a colon and a blank.
size_t FieldBitmapRows(const std::string& text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    size_t digits = 0;
    while (at + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[at + digits]))) {
      ++digits;
    }
    if (digits >= 4 && text.compare(at + digits, 2, ": ") == 0) ++count;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

void ExpectParts(const std::string& text, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text.substr(0, 6000);
  }
}

// The server's region (S = 32, P = 4096) with one watcher of three pairs,
// which take field slots 0, 1 and 2 in the order given: the whole dump
// has both subscriber bitmap words and all 513 field bitmap rows
// (4,097 words); --used has one of each and says how many it left out;
// the header, record, subscriber and field lines are in both.
TEST_F(KrelsubProcess, DumpPrintsTheRunningRegionWholeOrWithTheSlotsInUse) {
  StartServer("0");
  ProgramProcess* watch = StartWatch("dumper", {"5:1", "5:2", "7:3"});
  const std::vector<std::string> common = {
      std::string(75, '*') + "\nSubscription Header: Begin=0, End=335, Size=336\n\n"
                             "Version                 : 2\n",
      "Cached Location         : *" + group() + "/Subscriptions/Cache*\n",
      "Max Subscribers         : 32\nMax RecordField Pairs   : 4096\n"
      "Total Subscribers       : 1\nTotal RecordField Pairs : 3\n",
      "Records Section: Begin=336, End=16777551, Size=16777216\n\n"
      "RecordId            : 5\nSubscriber Counter  : 1\nFirst Field Entry         : 0\n\n"
      "RecordId            : 7\nSubscriber Counter  : 1\nFirst Field Entry         : 2\n\n" +
          std::string(74, '*') + "\n",
      "Index                     : 0\nExecutable Name           : *krelsub*\n"
      "Subscriber Name           : *dumper*\n",
      "ProcessId                 : " + std::to_string(watch->pid()) + "\n",
      "First Field Entry         : 2\nTimeout                   : 30 mins\n"
      "Total Record&Field        : 3\nState                     : 1\n"
      "Is Cache On               : 0\n",
      "Index                     : 1\nRecord Id                 : 5\nField Id                  : 2\n"
      "Subscriber Index          : 0\nNext Pointer              : NULL\n"
      "Same Pointer              : NULL\nSub Next Pointer          : 0\n",
      "Index                     : 2\nRecord Id                 : 7\nField Id                  : 3\n"
      "Subscriber Index          : 0\nNext Pointer              : NULL\n"
      "Same Pointer              : NULL\nSub Next Pointer          : 1\n",
  };

  const ProgramResult whole = RunProgram(kTool, {"dump"});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err, "");
  ExpectParts(whole.out, common);
  ExpectParts(whole.out, {"\nEntry 0: fffffffe\nEntry 1: ffffffff\n",
                          "\n0000: fffffff8 ffffffff ffffffff ffffffff ffffffff ffffffff ffffffff "
                          "ffffffff \n0008: ffffffff "});
  EXPECT_EQ(LinesStartingWith(whole.out, "Entry "), 2u);
  EXPECT_EQ(FieldBitmapRows(whole.out), 513u);
  EXPECT_EQ(LinesStartingWith(whole.out, "Index "), 4u);

  const ProgramResult used = RunProgram(kTool, {"dump", "--used"});
  EXPECT_EQ(used.status, 0) << used.err;
  EXPECT_EQ(used.err, "");
  ExpectParts(used.out, common);
  ExpectParts(used.out, {"\nEntry 0: fffffffe\nEntries not shown, every slot free: 1\n",
                         "\nRows not shown, every slot free: 512\n"});
  EXPECT_EQ(LinesStartingWith(used.out, "Entry "), 1u);
  EXPECT_EQ(FieldBitmapRows(used.out), 1u);
  EXPECT_LT(used.out.size() * 4, whole.out.size());

  // A dump that cannot be written is a failure, not a dump.
  const ProgramResult full =
      RunProgram("/bin/sh", {"-c", std::string("exec '") + kTool + "' dump >/dev/full"});
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("krelsub dump: the dump could not be written to standard output\n"),
            std::string::npos)
      << full.err;

  // The watcher's slots go with it.
  StopWith(watch, SIGINT);
  const ProgramResult after = RunProgram(kTool, {"dump", "--used"});
  EXPECT_EQ(after.status, 0) << after.err;
  ExpectParts(after.out, {"Total Subscribers       : 0\nTotal RecordField Pairs : 0\n",
                          "Entries not shown, every slot free: 2\n",
                          "Rows not shown, every slot free: 513\n"});
  EXPECT_EQ(LinesStartingWith(after.out, "Index "), 0u);
  StopServer();
}

// Usage errors exit with 2 and say the usage on standard error; --help (or
// -h, with any other flag) describes the command and each flag on standard
// output, exits with 0 and needs no region.
TEST_F(KrelsubProcess, DumpUsageErrorsAndHelp) {
  const std::vector<std::vector<std::string>> wrong = {
      {"dump", "--bogus"}, {"dump", "--used", "extra"}, {"dump", "used"}, {"dump", ""}};
  for (const auto& args : wrong) {
    const ProgramResult r = RunProgram(kTool, args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: krelsub dump [--used] [--help]\n"), std::string::npos) << r.err;
  }
  const std::vector<std::vector<std::string>> help = {
      {"dump", "--help"}, {"dump", "-h"}, {"dump", "--used", "--help"}, {"dump", "--bogus", "-h"}};
  for (const auto& args : help) {
    const ProgramResult r = RunProgram(kTool, args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.err, "");
    ExpectParts(r.out, {"usage: krelsub dump [--used] [--help]\n", "X_DumpSubscriptionMemory",
                        "\n  --used ", "\n  --help ", "Exit status: 0 ", "; 1 ", "; 2 "});
  }
  EXPECT_TRUE(prefix().Leftovers().empty());
}

// The wake-up calls of a server whose changes reach a watcher nearly every
// millisecond: --wake 100 makes at most one a tenth of a second (and the
// last one at the end), fewer than the default's one a millisecond in the
// same second.
TEST_F(KrelsubProcess, ServerWakesSubscribersAtMostEveryWakeInterval) {
  // 100 records of the 1,000 the server changes 4,000 times a second.
  std::vector<std::string> pairs;
  for (int record = 0; record < 100; ++record) pairs.push_back(std::to_string(record) + ":1");
  const auto wake_calls = [&](const std::vector<std::string>& flags) {
    const std::string first = StartServerWith(flags);
    // From before the watcher subscribes to after the server ended: no
    // change is reported outside this time.
    const auto start = std::chrono::steady_clock::now();
    StartWatch("busy", pairs);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string summary = StopServer();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    summary.erase(std::remove(summary.begin(), summary.end(), ','), summary.end());
    unsigned long long calls = 0;
    const size_t at = summary.find(" on subscribed records ");
    EXPECT_NE(at, std::string::npos) << summary;
    if (at != std::string::npos) {
      EXPECT_EQ(std::sscanf(summary.c_str() + at, " on subscribed records %llu wake-up calls",
                            &calls),
                1)
          << summary;
    }
    return std::make_tuple(first, calls, elapsed);
  };
  const auto [slow_line, slow, slow_time] = wake_calls({"--sweep", "0", "--wake", "100"});
  EXPECT_NE(slow_line.find(", waking every 100 ms,"), std::string::npos) << slow_line;
  const auto [fast_line, fast, fast_time] = wake_calls({"--sweep", "0"});
  EXPECT_NE(fast_line.find(", waking every 1 ms,"), std::string::npos) << fast_line;
  // One call per whole 100 ms of that time, one for its start and the last
  // one at the end.
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(slow_time).count() / 100;
  EXPECT_GE(slow, 1u);
  EXPECT_LE(slow, static_cast<unsigned long long>(tenths) + 2) << "in " << tenths << " tenths";
  EXPECT_GT(fast, slow) << "in " << fast_time.count() << " ns";
}

}  // namespace

namespace {

// The number after `label` in `text`, or -1.
long long NumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  std::string digits;
  for (size_t i = at + label.size(); i < text.size() && (std::isdigit(text[i]) || text[i] == ','); ++i) {
    if (text[i] != ',') digits.push_back(text[i]);
  }
  return digits.empty() ? -1 : std::stoll(digits);
}

// `check` on the running region and on a saved image: clean ones exit 0;
// damaged bytes exit 1 and say what and where; a file it cannot read, 2.
TEST_F(KrelsubProcess, CheckValidatesTheRunningRegionAndSavedImages) {
  StartServer("0");
  StartWatch("checked", {"5:1", "9:4"});
  const ProgramResult running = RunProgram(kTool, {"check"});
  EXPECT_EQ(running.status, 0) << running.out << running.err;
  EXPECT_EQ(running.out, "running region: clean\n");
  const std::string file = work() + "/image.dat";
  ASSERT_EQ(RunProgram(kTool, {"save", file}).status, 0);
  const std::string image = FileText(file);
  for (const char* strict : {"--strict", "--quiet"}) {
    const ProgramResult clean = RunProgram(kTool, {"check", strict, file});
    EXPECT_EQ(clean.status, 0) << clean.out;
  }
  struct Case {
    const char* what;
    std::string bytes;
    const char* named;
  };
  const auto with_word = [&](size_t offset, int32_t value) {
    std::string bytes = image;
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
  };
  const Case cases[] = {
      {"TotalSubscribers one too many",
       with_word(offsetof(KrelSubscriptionHeader, TotalSubscribers), 2), "TotalSubscribers is 2"},
      {"allocator hint past the slots",
       with_word(offsetof(KrelSubscriptionHeader, NextSubscriberIndex), 1000),
       "NextSubscriberIndex 1000"},
      {"the image cut short", image.substr(0, image.size() - 1), "header"},
      {"no image at all", std::string(5000, '\x5A'), "header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string damaged = work() + "/damaged.dat";
    WriteFile(damaged, c.bytes);
    const ProgramResult checked = RunProgram(kTool, {"check", damaged});
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_NE(checked.out.find("damage: "), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(c.named), std::string::npos) << checked.out;
  }
  EXPECT_EQ(RunProgram(kTool, {"check", work() + "/missing.dat"}).status, 2);
  StopServer();
}

// The short crash run: processes are killed and restarted, and nothing is
// lost, read twice or damaged; every figure is there.
TEST(KrelsubStress, AShortCrashRunLosesNothing) {
  krel::test::ScopedIpcPrefix prefix;
  const ProgramResult run = RunProgram(kTool, {"stress", "--seconds", "4"}, {}, 120000);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string summary = run.out.substr(run.out.rfind("Crash test: "));
  EXPECT_GT(NumberAfter(summary, "processes killed "), 10) << summary;
  EXPECT_GT(NumberAfter(summary, "operations "), 1000) << summary;
  EXPECT_GT(NumberAfter(summary, "values checked "), 100) << summary;
  EXPECT_EQ(NumberAfter(summary, "losses "), 0) << summary;
  EXPECT_EQ(NumberAfter(summary, "validator failures "), 0) << summary;
  EXPECT_NE(summary.find("longest library call "), std::string::npos) << summary;
  EXPECT_NE(summary.find("PASSED"), std::string::npos) << summary;
}

}  // namespace
