// The trace logger: where lines go, what they look like, which levels the
// registry switches on, and that failures never reach the caller.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "diag/QvDebugLogger.h"
#include "diag/trace.h"
#include "platform/clock.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/test_env.h"

namespace {

using krel::QvDebugLogger;
using krel::test::FileText;
namespace fs = std::filesystem;

// The executable of this test, as the logger names it.
constexpr const char kExeName[] = "trace_logger_test";

// A last piece without its line feed is kept but marked, so a half-written line fails the
// comparison instead of passing as whole: "a\nb" gives "a" and "b<no line end>". Text that ends in
// a line feed adds no empty element, and empty text gives an empty list.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line end>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Files below `folder`, with their paths relative to it.
std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> found;
  // The iterator's order is unspecified, so a caller may compare the result as a list only when it
  // expects at most one file. Folders are skipped, which is why the empty log folder of the
  // fixture never shows up.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), folder).string());
  }
  return found;
}

// The executable's name is the last part of the key, so a key switches the levels of one
// executable only. Version and group are parameters because the logger builds the same path from
// environment variables.
std::string KeyPath(const std::string& version, const std::string& group) {
  return "SOFTWARE\\Brenmark\\Krelium\\" + version + "\\" + group +
         "\\Subscriptions\\Logging\\" + kExeName;
}

// user (tid) MM/DD/YYYY HH:MM:SS.mmm text
const std::regex kLinePattern(
    R"(^(\S+) \((\d+)\) (\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d)\.(\d{3}) (.*)$)");

// year, month, day, hour, minute, second, millisecond: ordered as time is
using Stamp = std::tuple<int, int, int, int, int, int, int>;

// Puts the largest unit first, because tuples compare element by element from the left; with that
// order, `<` on two stamps means earlier.
Stamp StampOf(const krel::platform::SystemTime& t) {
  return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds};
}

// One log line taken apart by ParseLine. The thread id is a long so that it compares directly with
// the cast result of gettid and with a child's pid.
struct ParsedLine {
  std::string user;
  long thread_id = 0;
  Stamp stamp;
  std::string text;
};

// The whole line must match, so stray text before the user or a missing field makes it fail. On
// false `out` is left as it was, which is why the callers check the result before they trust the
// fields.
bool ParseLine(const std::string& line, ParsedLine* out) {
  std::smatch m;
  if (!std::regex_match(line, m, kLinePattern)) return false;
  out->user = m[1];
  out->thread_id = std::stol(m[2]);
  // The line has month, day, year in groups 3, 4 and 5, while a Stamp begins with the year, hence
  // the order 5, 3, 4. The pattern fixes the digit count of each group, so none of these
  // conversions can overflow.
  out->stamp = {std::stoi(m[5]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[6]),
                std::stoi(m[7]), std::stoi(m[8]), std::stoi(m[9])};
  out->text = m[10];
  return true;
}

std::string ExpectedUser() {
  // The effective user is looked up, not the login name. getpwuid returns a pointer to storage it
  // may reuse, so the name is copied into the returned string at once. No entry and an empty name
  // both end in the fallback text.
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_name[0] != '\0' ? entry->pw_name : "UnknownUser";
}

// A registry file and a log folder of its own for each test; the key uses
// the default group and version unless a test sets them.
class TraceLoggerTest : public ::testing::Test {
 protected:
  // The two path variables point into this test's own folder; the group and version variables are
  // undefined, so values set in the shell that runs the tests cannot change which key the logger
  // reads.
  TraceLoggerTest()
      : registry_file_(dir_.path() + "/registry.ini"),
        logs_(dir_.path() + "/logs"),
        registry_env_("KREL_REGISTRY_FILE", registry_file_.c_str()),
        logs_env_("KREL_LOGS_PATH", logs_.c_str()),
        group_env_("TALVEN_GROUP_NAME", nullptr),
        version_env_("KRELIUM_VERSION", nullptr) {
    // Only the log folder itself is made. The Subscriptions folder below it is left to the logger,
    // and a test that writes the log file on its own must call Init first.
    fs::create_directory(logs_);
  }

  // Writes the key of this executable with the given values; nullptr
  // leaves a value out.
  void WriteLevels(const char* errors, const char* information,
                   const std::string& key = KeyPath("17.0", "group200")) {
    // Each call replaces the whole file, so just one key exists at a time. Values go out exactly
    // as given: "ON " keeps its trailing blank, and "" writes a value that is present but empty,
    // unlike nullptr.
    std::ofstream out(registry_file_, std::ios::trunc);
    out << "[" << key << "]\n";
    if (errors != nullptr) out << "Errors=" << errors << "\n";
    if (information != nullptr) out << "Information=" << information << "\n";
  }

  // Built without asking the logger, so it can serve as the expected value. It holds this
  // process's id and the fixture's folder; a test with another log path or a child process has to
  // build its own name.
  std::string ExpectedLogFile() const {
    return logs_ + "/Subscriptions/" + kExeName + "_" + std::to_string(::getpid()) + ".log";
  }

  // Declared first because the paths below are made from it, and the environment guards are made
  // from those paths. Members are destroyed in reverse, so the guards go before the strings and
  // the folder.
  krel::test::ScopedTempDir dir_;
  std::string registry_file_;
  std::string logs_;
  krel::test::ScopedEnv registry_env_;
  krel::test::ScopedEnv logs_env_;
  krel::test::ScopedEnv group_env_;
  krel::test::ScopedEnv version_env_;
};

TEST(ExecutableBaseName, CutsFolderAndLastExtensionOnly) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // The cut is made in the part after the last slash, at its last dot. In ".hidden" that dot is
  // the first character, so nothing remains; a path ending in a slash has no name to begin with.
  const Case cases[] = {
      {"/opt/apps/feeder", "feeder"},                // no extension
      {"/opt/apps/feed.server.exe", "feed.server"},  // only the last dot cuts
      {"/opt/my.apps/feeder", "feeder"},             // a dot in a folder is not looked at
      {"/opt/my.apps/feeder.bin", "feeder"},
      {"feeder.exe", "feeder"},  // no folder at all
      {"/opt/apps/.hidden", ""},
      {"/opt/apps/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QvDebugLogger::ExecutableBaseName(c.path), c.expected) << c.path;
  }
}

TEST(ResultText, RendersNamesMessagesSystemTextsAndNumbers) {
  struct Case {
    int32_t code;
    const char* expected;
  };
  // The rows show the order of the lookups: a fixed name, a library message for -2999 to -2000, a
  // system text, then the plain decimal number. A library code without a message becomes
  // hexadecimal instead: -2000 is 0xFFFFF830 as an unsigned 32-bit value. System text is found for
  // 5 but not for 0x80070005, which therefore prints as -2147024891.
  const Case cases[] = {
      {0, "S_OK"},
      {1, "S_FALSE"},
      {static_cast<int32_t>(0x80004003u), "E_POINTER"},
      {static_cast<int32_t>(0x80004005u), "E_FAIL"},
      {static_cast<int32_t>(0x8000FFFFu), "E_UNEXPECTED"},
      {static_cast<int32_t>(0x8007000Eu), "E_OUTOFMEMORY"},
      {static_cast<int32_t>(0x80070057u), "E_INVALIDARG"},
      {-2042, "No update available within timeout"},
      {-2001, "The KRELSUBSCRIPTION shared memory already initialized"},
      // In the library's range but without a message: the lookup's fallback.
      {-2000, "0xFFFFF830"},
      {-2999, "0xFFFFF449"},
      // Just outside the range: not looked up as a library code.
      {-3000, "-3000"},
      {-1999, "-1999"},
      // System codes with a text, without a trailing line break.
      {2, "The system cannot find the file specified."},
      {5, "Access is denied."},
      // Codes the system has no text for.
      {12345, "12345"},
      {static_cast<int32_t>(0x80070005u), "-2147024891"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QvDebugLogger::GetResultText(c.code), c.expected) << c.code;
  }
}

TEST_F(TraceLoggerTest, LogFileIsNamedAfterFolderExecutableAndProcess) {
  WriteLevels("ON", "ON");
  QvDebugLogger logger;
  EXPECT_EQ(logger.ExeName(), kExeName);
  EXPECT_EQ(logger.ProcessId(), static_cast<uint32_t>(::getpid()));
  // The name and the process id are known from construction on; the log path and the levels come
  // only with Init or the first trace call.
  EXPECT_FALSE(logger.IsInitialized());
  logger.Init();
  EXPECT_TRUE(logger.IsInitialized());
  EXPECT_EQ(logger.LogFile(), ExpectedLogFile());
  EXPECT_TRUE(fs::is_directory(logs_ + "/Subscriptions")) << "Init creates the sub-folder";
}

TEST_F(TraceLoggerTest, LinesHaveTheExactFormat) {
  WriteLevels("ON", "ON");
  QvDebugLogger logger;
  // The logger reads the realtime clock to the millisecond; std::time reads
  // a coarser one that may lag it, so the bounds come from the same clock.
  const Stamp before = StampOf(krel::platform::LocalNow());
  // There is no call to Init here: the first trace call does the set-up. The two parts are joined
  // without a separator, so the blank between them has to come from the caller.
  logger.Information("Entering ", "X_Subscribe");
  logger.Information("KrelSubscriber::Subscribe text 100% %s %n");
  logger.Error("KrelSubscriberMgr::Attach - ", -2042);
  logger.Error("plain", 12345);
  const Stamp after = StampOf(krel::platform::LocalNow());

  // The logger is still alive at this point, so the lines must have reached the file by the time
  // each call returned, not at destruction.
  const std::string text = FileText(ExpectedLogFile());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos) << "lines end in a bare line feed";
  const std::vector<std::string> lines = SplitLines(text);
  const char* expected_texts[] = {
      "Entering X_Subscribe: S_OK",
      "KrelSubscriber::Subscribe text 100% %s %n: S_OK",  // written verbatim
      "KrelSubscriberMgr::Attach - : No update available within timeout",
      "plain: 12345",
  };
  // This has to stop the test, because the loop below uses the line's index on the array of
  // expected texts.
  ASSERT_EQ(lines.size(), std::size(expected_texts)) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    ParsedLine parsed;
    ASSERT_TRUE(ParseLine(lines[i], &parsed)) << "malformed: " << lines[i];
    EXPECT_EQ(parsed.text, expected_texts[i]);
    EXPECT_EQ(parsed.user, ExpectedUser());
    EXPECT_EQ(parsed.thread_id, static_cast<long>(::gettid()));
    // The stamp is local time, between the two readings of the clock.
    EXPECT_GE(parsed.stamp, before) << lines[i];
    EXPECT_LE(parsed.stamp, after) << lines[i];
    EXPECT_LT(std::get<6>(parsed.stamp), 1000);
  }
}

TEST_F(TraceLoggerTest, RegistrySwitchesTheLevels) {
  struct Case {
    const char* errors;       // nullptr: value missing
    const char* information;  // nullptr: value missing
    const char* group_env;    // nullptr: not defined
    const char* version_env;  // nullptr: not defined
    const char* key_version;  // key written; nullptr: no key for this executable
    const char* key_group;
    bool error_written;
    bool information_written;
    // Names the mistake the row would expose; it is printed through SCOPED_TRACE when a check in
    // that row fails.
    const char* catches;
  };
  // Must outlive the table, which keeps only the pointer from c_str().
  const std::string long_group(300, 'g');
  const Case cases[] = {
      {"ON", "ON", nullptr, nullptr, nullptr, nullptr, false, false, "no key taken as on"},
      {"on", nullptr, nullptr, nullptr, "17.0", "group200", true, false, "lower case not accepted"},
      {"ON", "On", nullptr, nullptr, "17.0", "group200", true, true, "mixed case not accepted"},
      {"ON ", "oN", nullptr, nullptr, "17.0", "group200", false, true, "data trimmed"},
      {"off", "", nullptr, nullptr, "17.0", "group200", false, false, "anything taken as on"},
      {"ONE", "1", nullptr, nullptr, "17.0", "group200", false, false, "prefix compare"},
      {"ON", "ON", "g7", "18.1", "18.1", "g7", true, true, "group or version variable ignored"},
      {"ON", "ON", "g7", "18.1", "17.0", "group200", false, false, "defaults used while defined"},
      {"ON", "ON", long_group.c_str(), nullptr, "17.0", "group200", false, false,
       "an over-long group name replaced by the default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catches);
    krel::test::ScopedEnv group("TALVEN_GROUP_NAME", c.group_env);
    krel::test::ScopedEnv version("KRELIUM_VERSION", c.version_env);
    if (c.key_version != nullptr) {
      WriteLevels(c.errors, c.information, KeyPath(c.key_version, c.key_group));
    } else {
      // Both values are written under the parent of the executable's key. The registry file exists
      // and says ON, yet nothing in it applies to this executable.
      WriteLevels(c.errors, c.information, "SOFTWARE\\Brenmark\\Krelium\\17.0\\group200");
    }
    // Every row runs in the same process and so uses the same file name; without the removal,
    // lines from an earlier row would satisfy or break the text checks.
    fs::remove(ExpectedLogFile());
    // A new logger for each row, because the levels are read once at set-up and then stay fixed.
    QvDebugLogger logger;
    logger.Error("error line", -2042);
    logger.Information("information line");
    EXPECT_EQ(logger.IsLevelOn(QvDebugLogger::kErrors), c.error_written);
    EXPECT_EQ(logger.IsLevelOn(QvDebugLogger::kInformation), c.information_written);
    const std::string text = FileText(ExpectedLogFile());
    EXPECT_EQ(text.find("error line") != std::string::npos, c.error_written) << text;
    EXPECT_EQ(text.find("information line") != std::string::npos, c.information_written) << text;
  }
}

TEST_F(TraceLoggerTest, OverlongOrMissingRegistryDataLeavesLevelsOff) {
  // 99 characters fit the 100-byte buffer with the NUL; 100 do not.
  const std::string fits(99, 'x');
  // 202 characters that begin with ON. Data cut off at the buffer's size and then trimmed would
  // read as ON, so the level staying off shows that over-long data is rejected as a whole.
  const std::string too_long = "ON" + std::string(200, ' ');
  // The stream is a temporary and closes at the end of the statement, so the data is in the file
  // before the logger reads it.
  std::ofstream(registry_file_, std::ios::trunc)
      << "[" << KeyPath("17.0", "group200") << "]\nErrors=" << too_long
      << "\nInformation=" << fits << "\n";
  QvDebugLogger logger;
  logger.Error("e", 1);
  logger.Information("i");
  EXPECT_FALSE(logger.IsLevelOn(QvDebugLogger::kErrors));
  EXPECT_FALSE(logger.IsLevelOn(QvDebugLogger::kInformation));
  EXPECT_FALSE(fs::exists(ExpectedLogFile()));

  // No registry file at all, and a registry file that cannot be read.
  fs::remove(registry_file_);
  QvDebugLogger without_file;
  without_file.Error("e", 1);
  EXPECT_FALSE(without_file.IsLevelOn(QvDebugLogger::kErrors));
  // A missing registry still counts as a finished set-up, only with the levels off. That differs
  // from a missing log path, which leaves the logger uninitialized and ready to try again.
  EXPECT_TRUE(without_file.IsInitialized());
  // A folder under the registry file's name can't be read as a file even by root, where taking the
  // read permission away would have no effect.
  fs::create_directory(registry_file_);
  QvDebugLogger unreadable_file;
  unreadable_file.Error("e", 1);
  EXPECT_FALSE(unreadable_file.IsLevelOn(QvDebugLogger::kErrors));
  EXPECT_TRUE(unreadable_file.IsInitialized());
  EXPECT_FALSE(fs::exists(ExpectedLogFile()));
}

TEST_F(TraceLoggerTest, WithoutLogsPathNothingIsReadOrWrittenUntilItIsDefined) {
  WriteLevels("ON", "ON");
  // Hides the fixture's value for this test. It has to come before the first trace call, since
  // that call is what looks at the variable.
  krel::test::ScopedEnv no_logs("KREL_LOGS_PATH", nullptr);
  QvDebugLogger logger;
  logger.Information("lost line");
  logger.Error("lost error", 5);
  logger.Init();
  EXPECT_FALSE(logger.IsInitialized());
  EXPECT_TRUE(logger.LogFile().empty());
  // Nothing can be written, so the switches are not read either: both stay
  // off although the registry turns them on.
  EXPECT_FALSE(logger.IsLevelOn(QvDebugLogger::kErrors));
  EXPECT_FALSE(logger.IsLevelOn(QvDebugLogger::kInformation));
  // Only the registry file is listed: neither the trace calls nor the explicit Init left a file
  // behind.
  EXPECT_EQ(FilesBelow(dir_.path()), std::vector<std::string>{"registry.ini"});

  // A variable defined later is picked up at the next call, with the levels
  // as the registry has them then; from there on they are fixed.
  WriteLevels("ON", "off");
  {
    krel::test::ScopedEnv logs("KREL_LOGS_PATH", logs_.c_str());
    logger.Error("first written", 5);
  }
  EXPECT_TRUE(logger.IsInitialized());
  EXPECT_TRUE(logger.IsLevelOn(QvDebugLogger::kErrors));
  EXPECT_FALSE(logger.IsLevelOn(QvDebugLogger::kInformation));
  // Both values are now the reverse of what the logger read at its set-up. An error line still
  // written and an information line still missing show that it doesn't read them again.
  WriteLevels("off", "ON");
  logger.Error("still written", 5);
  logger.Information("still off");
  EXPECT_TRUE(logger.IsLevelOn(QvDebugLogger::kErrors));
  const std::string text = FileText(ExpectedLogFile());
  EXPECT_NE(text.find("first written: Access is denied."), std::string::npos) << text;
  EXPECT_NE(text.find("still written"), std::string::npos) << text;
  EXPECT_EQ(text.find("still off"), std::string::npos) << text;
  // Matches both calls made while the variable was undefined; they are dropped for good, not kept
  // and written once a path is known.
  EXPECT_EQ(text.find("lost"), std::string::npos) << text;
}

// Exit status of the child below when the kernel refuses the filter.
constexpr int kNoSeccomp = 77;

// Runs trace calls with KREL_LOGS_PATH unset under a seccomp filter that
// kills the process at its first system call other than exit_group.
KREL_CHILD_MAIN(TraceCallsWithoutSystemCalls) {
  (void)args;
  ::unsetenv("KREL_LOGS_PATH");
  QvDebugLogger logger;
  // First calls of both loggers, before the filter: they note the
  // environment, which costs a scan but no system call either.
  logger.Information("first");
  krel::TraceError("first", 5);
  // The first test lets x86-64 skip the kill, since system call numbers mean something only for a
  // known architecture. Then the number is loaded: exit_group falls through to ALLOW, anything
  // else jumps one statement ahead to the final kill.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The kernel accepts a filter from an unprivileged process only after no-new-privileges is set,
  // so the order matters. The short-circuit skips the second call when the first fails; either
  // failure is reported as kNoSeccomp.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    return kNoSeccomp;
  }
  // From here on even a write to report an error would kill the process, so the loop checks
  // nothing. Repetition also gives a call that reaches the kernel only now and then a chance to be
  // caught.
  for (int i = 0; i < 1000; ++i) {
    logger.Information("line");
    logger.Information("Entering ", "X_IsSubscribed");
    logger.Error("error", 5);
    logger.Log("logged", 0);
    logger.Init();
    krel::TraceInfo("Entering X_IsSubscribed");
    krel::TraceInfo("Leaving ", "X_IsSubscribed");
    krel::TraceError("X_Subscribe ", -2045);
  }
  // Returning would run destructors and flush streams: system calls.
  ::syscall(SYS_exit_group, 0);
  // Not reached once exit_group has run; the value is nonzero so that arriving here would fail the
  // test.
  return 1;
}

TEST(TraceWithoutLogsPath, ACallMakesNoSystemCall) {
  krel::test::ScopedEnv no_logs("KREL_LOGS_PATH", nullptr);
  const int status = krel::test::RunChild("TraceCallsWithoutSystemCalls");
  // GTEST_SKIP returns from the function it stands in, so it must be in the test body and before
  // the check of the status.
  if (status == kNoSeccomp) GTEST_SKIP() << "seccomp filters are not available here";
  // 128 + SIGSYS when a trace call reached the kernel.
  EXPECT_EQ(status, 0);
}

TEST_F(TraceLoggerTest, UnwritableLogFolderDropsLines) {
  WriteLevels("ON", "ON");
  struct Case {
    const char* what;
    // prepares dir_ and returns the value of KREL_LOGS_PATH
    std::string (*prepare)(const std::string& base);
  };
  // The three rows fail at different steps: the log folder's own parent is missing, the sub-folder
  // can't be made because a file has its name, and the log file can't be opened because a folder
  // has its name.
  const Case cases[] = {
      {"folder does not exist", [](const std::string& base) { return base + "/no/such"; }},
      {"Subscriptions is a file",
       [](const std::string& base) {
         fs::create_directory(base + "/file_case");
         std::ofstream(base + "/file_case/Subscriptions") << "x";
         return base + "/file_case";
       }},
      {"log file is a folder",
       [](const std::string& base) {
         // Must match the name the logger builds, process id included; otherwise the logger would
         // open its file next to this folder and write the lines.
         fs::create_directories(base + "/dir_case/Subscriptions/" + kExeName + "_" +
                                std::to_string(::getpid()) + ".log");
         return base + "/dir_case";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.prepare(dir_.path());
    krel::test::ScopedEnv logs("KREL_LOGS_PATH", path.c_str());
    QvDebugLogger logger;
    for (int i = 0; i < 1000; ++i) {
      logger.Information("dropped line");
      logger.Error("dropped error", -2042);
    }
    EXPECT_TRUE(logger.IsInitialized()) << "set-up ignores a folder it cannot create";
  }
  // Searches everything below the test's folder, not just the expected file, so lines that ended
  // up under some other name are found too.
  for (const std::string& file : FilesBelow(dir_.path())) {
    const std::string text = FileText(dir_.path() + "/" + file);
    EXPECT_EQ(text.find("dropped"), std::string::npos) << file;
  }
}

TEST_F(TraceLoggerTest, FolderThatAppearsLaterIsUsedAfterTheRetryDelay) {
  WriteLevels("ON", "ON");
  const std::string missing = dir_.path() + "/late";
  krel::test::ScopedEnv logs("KREL_LOGS_PATH", missing.c_str());
  QvDebugLogger logger;
  // This call does the set-up and tries the open, which fails and starts the retry delay.
  logger.Information("before the folder");
  fs::create_directories(missing + "/Subscriptions");
  // The folder exists by now, yet the line is dropped, because the last failed open is too recent.
  // The check relies on these few steps taking less time than the delay.
  logger.Information("within the delay");
  // Must outlast the logger's retry delay; if that delay is raised, this sleep has to grow with
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  logger.Information("after the delay");
  // The path is asked of the logger because ExpectedLogFile() is built on the fixture's folder,
  // not on the late one.
  const std::string text = FileText(logger.LogFile());
  EXPECT_EQ(text.find("before the folder"), std::string::npos);
  EXPECT_EQ(text.find("within the delay"), std::string::npos)
      << "the open was retried on every line";
  EXPECT_NE(text.find("after the delay: S_OK"), std::string::npos) << "never retried";
}

TEST_F(TraceLoggerTest, FilePastTheCapIsEmptiedAndStartsWithTheNewLine) {
  WriteLevels("ON", "ON");
  QvDebugLogger logger;
  // Creates the Subscriptions folder now, because the loop writes the log file itself before the
  // first line is logged.
  logger.Init();
  struct Case {
    size_t existing_bytes;
    bool emptied;
  };
  // The limit is tested from both sides: a file of 1023900 bytes is kept and appended to, one of
  // exactly 1024000 bytes is emptied first.
  const Case cases[] = {{1000, false}, {1024000 - 100, false}, {1024000, true}, {1500000, true}};
  for (const Case& c : cases) {
    // The file changes size behind the logger's back, so the next line has to go by the real size
    // at that moment and not by a count of what the logger wrote.
    std::ofstream(ExpectedLogFile(), std::ios::trunc) << std::string(c.existing_bytes, 'x');
    logger.Information("newest line");
    const std::string text = FileText(ExpectedLogFile());
    const size_t start = c.emptied ? 0 : c.existing_bytes;
    // Stops the test before the substr below, which throws when the start lies past the end, and
    // before the size of an empty tail minus one wraps around.
    ASSERT_GT(text.size(), start) << c.existing_bytes;
    const std::string tail = text.substr(start);
    ParsedLine parsed;
    // Drops the closing line feed. All that follows the start must parse as a single line, so
    // leftover old bytes in front of it would fail here.
    EXPECT_TRUE(ParseLine(tail.substr(0, tail.size() - 1), &parsed)) << c.existing_bytes;
    EXPECT_EQ(parsed.text, "newest line: S_OK");
    if (!c.emptied) {
      EXPECT_EQ(text.substr(0, c.existing_bytes), std::string(c.existing_bytes, 'x'));
    }
  }
}

TEST_F(TraceLoggerTest, ConcurrentWritersProduceWholeLinesInTimeOrder) {
  WriteLevels("ON", "ON");
  QvDebugLogger logger;
  constexpr int kThreads = 8;
  // 8 * 1200 = 9600 lines. At about 84 bytes plus user name and thread id, that is some 893000
  // bytes for a 4-letter name and a 5-digit id. More threads or lines could pass the 1024000-byte
  // cap, and the emptied file would fail the line count.
  constexpr int kLinesEach = 1200;
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it; the rest is captured by reference and
    // stays alive until the joins below.
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Sixteen equal letters, 'a' for worker 0 up to 'h' for worker 7, so bytes of another worker
      // mixed into a line stand out. The pattern further down accepts one digit and a to h only,
      // which ties it to eight threads.
      const std::string padding(16, static_cast<char>('a' + t));
      for (int n = 0; n < kLinesEach; ++n) {
        const std::string text =
            "worker " + std::to_string(t) + " line " + std::to_string(n) + " " + padding;
        if (n % 2 == 0) {
          logger.Information(text.c_str());
        } else {
          logger.Error(text.c_str(), -2042);
        }
      }
    });
  }
  // Lets the workers go together, after all of them have been created, so that their writes
  // overlap from the start.
  go = true;
  for (std::thread& worker : workers) worker.join();

  const std::vector<std::string> lines = SplitLines(FileText(ExpectedLogFile()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  const std::regex text_pattern(
      R"(^worker (\d) line (\d+) ([a-h]+): (S_OK|No update available within timeout)$)");
  int next_line[kThreads] = {};
  long thread_of_worker[kThreads] = {};
  std::tuple<int, int, int, int, int, int, int> previous{};
  for (const std::string& line : lines) {
    ParsedLine parsed;
    ASSERT_TRUE(ParseLine(line, &parsed)) << "torn line: " << line;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(parsed.text, m, text_pattern)) << "torn line: " << line;
    const int worker = std::stoi(m[1]);
    const int n = std::stoi(m[2]);
    EXPECT_EQ(m[3].str(), std::string(16, static_cast<char>('a' + worker))) << line;
    EXPECT_EQ(n, next_line[worker]) << "lines of one thread out of order";
    // Continues from the number just seen rather than counting up, so one lost line gives one
    // failure and not one for every line after it.
    next_line[worker] = n + 1;
    // 0 means that no line of this worker has been seen yet; it can't be a real thread id.
    if (thread_of_worker[worker] == 0) thread_of_worker[worker] = parsed.thread_id;
    EXPECT_EQ(parsed.thread_id, thread_of_worker[worker]) << "thread id of another thread";
    // Equal stamps are allowed, since many lines fall into the same millisecond. An earlier one
    // would mean that a line was stamped and then overtaken before it was written.
    EXPECT_GE(parsed.stamp, previous) << "lines not in time order: " << line;
    previous = parsed.stamp;
  }
}

// A second process of the same executable, tracing through the process's
// own logger.
KREL_CHILD_MAIN(TraceFromChild) {
  (void)args;
  krel::TraceInfo("Entering ", "ChildWork");
  krel::TraceError("ChildWork - ", -2042);
  krel::TraceInfo("child done");
  return 0;
}

TEST_F(TraceLoggerTest, TwoProcessesOfOneExecutableWriteTwoFiles) {
  WriteLevels("ON", "ON");
  QvDebugLogger logger;
  logger.Information("parent line");
  krel::test::ChildProcess child("TraceFromChild");
  // The child must have ended before its file is read, and a nonzero status means its lines can't
  // be relied on.
  ASSERT_EQ(child.Wait(), 0);
  const std::string child_file = logs_ + "/Subscriptions/" + kExeName + "_" +
                                 std::to_string(child.pid()) + ".log";
  ASSERT_NE(child_file, ExpectedLogFile());
  const std::vector<std::string> child_lines = SplitLines(FileText(child_file));
  const char* expected[] = {"Entering ChildWork: S_OK",
                            "ChildWork - : No update available within timeout",
                            "child done: S_OK"};
  ASSERT_EQ(child_lines.size(), std::size(expected));
  for (size_t i = 0; i < child_lines.size(); ++i) {
    ParsedLine parsed;
    ASSERT_TRUE(ParseLine(child_lines[i], &parsed)) << child_lines[i];
    EXPECT_EQ(parsed.text, expected[i]);
    // On Linux the main thread's id equals the process id, so the pid the parent knows is also the
    // thread id in the child's lines.
    EXPECT_EQ(parsed.thread_id, child.pid()) << "the child's main thread";
  }
  const std::string parent_text = FileText(ExpectedLogFile());
  EXPECT_NE(parent_text.find("parent line: S_OK"), std::string::npos);
  // The child's third line, "child done", holds this word in lower case, so it would be found here
  // had both processes shared one file.
  EXPECT_EQ(parent_text.find("child"), std::string::npos) << "the child wrote the parent's file";
}

}  // namespace
