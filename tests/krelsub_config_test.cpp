// `krelsub config FILE` and the server's set-up from a configuration file:
// the check of the reader's values for set-up and their text, then the
// real tool run on a table of files. Each case would catch a command that
// prints a value other than the one read, lets a negative setting reach
// set-up as a huge unsigned one, reports a refused file as success, or
// gets its exit status or message wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logic/server_limits.h"
#include "support/config_documents.h"
#include "support/file_text.h"
#include "support/program_process.h"
#include "support/test_env.h"

namespace {

using krel::test::RunProgram;
using krel::test::Subs;
using krel::test::WriteFile;
using krelsub::ConfigValues;
using krelsub::LimitsFromValues;
using krelsub::ServerLimits;
using krelsub::ServerLimitsText;

// The tool's path is a macro used as a string, so the build must define KRELSUB_PATH for this file
// to compile.
const std::string kTool = KRELSUB_PATH;

// The base for the set-up checks below. None of the numbers is negative, so LimitsFromValues
// accepts it as it stands, and the five differ from one another, so two settings swapped on the
// way to ServerLimits cannot compare equal.
ConfigValues SomeValues() {
  ConfigValues v;
  v.max_subscribers = 25;
  v.max_record_fields = 300;
  v.timeout_minutes = 15;
  v.cache_file_size = 4096;
  v.cache_folder = "/var/cache/krel";
  v.stop_queuing_file_size = 8192;
  return v;
}

TEST(ServerLimits, ValuesPassUnchangedFromZeroToTheLargest) {
  ConfigValues v = SomeValues();
  std::string problem;
  std::optional<ServerLimits> limits = LimitsFromValues(v, &problem);
  // An assertion that ends the test, because the lines after it dereference the optional.
  ASSERT_TRUE(limits) << problem;
  EXPECT_EQ(limits->max_subscribers, 25u);
  EXPECT_EQ(limits->max_record_fields, 300u);
  EXPECT_EQ(limits->timeout_minutes, 15u);
  EXPECT_EQ(limits->cache_file_size, 4096u);
  EXPECT_EQ(limits->cache_folder, "/var/cache/krel");
  EXPECT_EQ(limits->stop_queuing_file_size, 8192u);
  // Zero is taken here because LimitsFromValues refuses only negative numbers. The server's own
  // merge of a file is stricter: MergeConfigLimits refuses, for one, a Timeout of 0.
  v.max_subscribers = 0;
  // The upper end of the signed field. It must arrive as 2147483647 in the unsigned one, so the
  // conversion may neither clip nor wrap.
  v.stop_queuing_file_size = INT32_MAX;
  limits = LimitsFromValues(v, &problem);
  ASSERT_TRUE(limits) << problem;
  EXPECT_EQ(limits->max_subscribers, 0u);
  EXPECT_EQ(limits->stop_queuing_file_size, 2147483647u);
}

// One negative setting at a time: refused, and the text names that one.
TEST(ServerLimits, ANegativeSettingIsRefusedByName) {
  // A pointer to member lets one loop spoil whichever setting a row names. The expected text uses
  // the file's element name, not the field's: timeout_minutes is reported as Timeout. INT32_MIN is
  // there because its negation does not fit in 32 bits, so a check or a printout that flips the
  // sign would go wrong on it.
  const struct {
    int32_t ConfigValues::*field;
    int32_t value;
    const char* problem;
  } cases[] = {
      {&ConfigValues::max_subscribers, -5, "MaxSubscribers is -5"},
      {&ConfigValues::max_record_fields, -1, "MaxRecordFields is -1"},
      {&ConfigValues::timeout_minutes, INT32_MIN, "Timeout is -2147483648"},
      {&ConfigValues::cache_file_size, -1, "CacheFileSize is -1"},
      {&ConfigValues::stop_queuing_file_size, -2, "StopQueuingFileSize is -2"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps the other settings valid, so the refusal can come only from
    // the field spoiled next.
    ConfigValues v = SomeValues();
    v.*c.field = c.value;
    // Declared inside the loop, so text left by an earlier row cannot pass for this one's.
    std::string problem;
    EXPECT_FALSE(LimitsFromValues(v, &problem)) << c.problem;
    // The rows hold only the start of the message; the ending they share is added here, and the
    // whole is compared.
    EXPECT_EQ(problem, std::string(c.problem) + ", and set-up takes no negative number");
  }
}

// The text is compared whole, so the order of the lines, the padding and the units are all fixed
// by this test. A change to the layout must be made here and in the table of files below.
TEST(ServerLimits, TextShowsEveryValueAndQuotesTheFolder) {
  std::string problem;
  // Dereferenced without a check, which holds only as long as SomeValues is accepted by
  // LimitsFromValues.
  ServerLimits limits = *LimitsFromValues(SomeValues(), &problem);
  // Seven digits need two separators, so grouping only the last three would show.
  limits.max_subscribers = 1234567;
  // A quote and a line break in the folder must come out as \" and \n, or the folder would spill
  // over onto a second line of the report.
  limits.cache_folder = "/a \"b\"\n/c";
  EXPECT_EQ(ServerLimitsText(limits),
            "  subscribers       at most 1,234,567\n"
            "  pairs             at most 300 per subscriber\n"
            "  default time-out  15 minutes\n"
            "  cache file size   4,096 KiB per queue\n"
            "  cache folder      \"/a \\\"b\\\"\\n/c\"\n"
            "  queuing stops at  8,192 KiB per queue\n");
  // An empty folder keeps its quotes and gains a note, so that it reads as a choice and not as a
  // missing value.
  limits.cache_folder.clear();
  EXPECT_NE(ServerLimitsText(limits).find("  cache folder      \"\" (the default folder)\n"),
            std::string::npos);
}

// ---- The tool itself.

struct ToolCase {
  // Names the row in failure messages, since the file names differ only by a number.
  const char* what;
  std::string document;
  // No file at all under the name.
  bool missing;
  // Also picks the comparison: with 0 the row's `out` is checked and standard error must be empty,
  // otherwise `err` is checked and standard output must be empty.
  int status;
  std::string out;  // exact standard output, after the "configuration" line
  std::string err;  // what standard error must hold after "FILE: "
};

TEST(KrelsubConfig, TableOfFiles) {
  // Declared before the runs and asked for leftovers after the last one, so one check covers every
  // row.
  krel::test::ScopedIpcPrefix prefix;
  krel::test::ScopedTempDir dir;
  // Expected when the file sets nothing, and also for the row with a document type: its Timeout
  // holds only the entity e, declared as 9, yet the report must show 60 minutes.
  const std::string defaults =
      "  subscribers       at most 10\n"
      "  pairs             at most 100 per subscriber\n"
      "  default time-out  60 minutes\n"
      "  cache file size   2,048 KiB per queue\n"
      "  cache folder      \"\" (the default folder)\n"
      "  queuing stops at  2,097,152 KiB per queue\n";
  // Limits are tried just past their edge: 4294967296 is 2^32, which would wrap to 0 in 32 bits,
  // and a slash with 259 letters makes 260 bytes. The reader's refusals give a code and a quoted
  // text. The negative time-out reads well as a number and is refused later, so its text is the
  // one LimitsFromValues gives, without a code.
  const ToolCase cases[] = {
      {"every setting given",
       Subs("<MaxSubscribers>25</MaxSubscribers><MaxRecordFields>300</MaxRecordFields>"
                "<Timeout> 15 </Timeout><CacheFileSize>4096</CacheFileSize>"
                "<CacheFilePath>/var/cache/krel</CacheFilePath>"
                "<StopQueuingFileSize>8192</StopQueuingFileSize>"),
       false, 0,
       "  subscribers       at most 25\n"
       "  pairs             at most 300 per subscriber\n"
       "  default time-out  15 minutes\n"
       "  cache file size   4,096 KiB per queue\n"
       "  cache folder      \"/var/cache/krel\"\n"
       "  queuing stops at  8,192 KiB per queue\n",
       ""},
      {"no settings: the defaults", Subs(""), false, 0, defaults, ""},
      {"a document type is loaded, as the server's reader loads it",
       "<!DOCTYPE MORVAL [<!ENTITY e \"9\">]>\n<MORVAL><Subscriptions Enabled=\"yes\">"
       "<Timeout>&e;</Timeout></Subscriptions></MORVAL>",
       false, 0,
       defaults, ""},
      {"a missing file", "", true, 1, "", "-2033 \"Failed to load MORVAL configuration file\""},
      {"not XML", "MaxSubscribers=5\n", false, 1, "",
       "-2033 \"Failed to load MORVAL configuration file\""},
      {"not enabled", Subs("", "Enabled=\"no\""), false, 1, "",
       "-2041 \"Krel Subscription API is not enabled, see morval.config\""},
      {"no number", Subs("<MaxSubscribers>abc</MaxSubscribers>"), false, 1, "",
       "-2032 \"Failed to convert to a long\""},
      {"a number past 32 bits", Subs("<CacheFileSize>4294967296</CacheFileSize>"), false, 1,
       "", "-2032 \"Failed to convert to a long\""},
      {"a folder of 260 bytes", Subs("<CacheFilePath>/" + std::string(259, 'p') +
                                         "</CacheFilePath>"),
       false, 1, "",
       "206 \"The CacheFilePath of morval.config, or a name made with KREL_IPC_PREFIX, is too "
       "long\""},
      {"a negative time-out", Subs("<Timeout>-1</Timeout>"), false, 1, "",
       "Timeout is -1, and set-up takes no negative number"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ToolCase& c = cases[i];
    // The row's index makes each name unique, so the row without a file cannot pick up one written
    // for an earlier row.
    const std::string file = dir.path() + "/morval" + std::to_string(i) + ".config";
    if (!c.missing) WriteFile(file, c.document);
    const krel::test::ProgramResult run = RunProgram(kTool, {"config", file});
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.out, "configuration \"" + file + "\"\n" + c.out) << c.what;
      EXPECT_EQ(run.err, "") << c.what;
    } else {
      EXPECT_EQ(run.out, "") << c.what;
      // Compared whole, with the prefix, the quoted path and the final newline added here, so an
      // extra line on standard error also fails the row.
      EXPECT_EQ(run.err, "krelsub config: \"" + file + "\": " + c.err + "\n") << c.what;
    }
  }
  // Reading a configuration sets nothing up.
  EXPECT_TRUE(prefix.Leftovers().empty());
}

TEST(KrelsubConfig, UsageAndHelp) {
  krel::test::ScopedTempDir dir;
  const std::string file = dir.path() + "/morval.config";
  WriteFile(file, Subs(""));
  // Status 2 stands for a wrong command line, apart from the 1 that a refused file gives in the
  // table above.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"config"}, 2},
      {{"config", file, file}, 2},
      {{"config", "--json"}, 2},
      {{"config", "-", file}, 2},
      {{"config", "--help"}, 0},
      {{"config", "-h"}, 0},
      {{"config", "--", file}, 0},
  };
  for (const auto& c : cases) {
    const krel::test::ProgramResult run = RunProgram(kTool, c.args);
    // The first row has no second argument, hence the size check. The rows with status 0 all have
    // one, which the test for "--" further down relies on.
    const std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(run.status, c.status) << label;
    if (c.status == 2) {
      EXPECT_EQ(run.out, "") << label;
      EXPECT_EQ(run.err, "usage: krelsub config FILE\n") << label;
    } else if (c.args[1] == "--") {
      // rfind with position 0 can match only at the start, so a result of 0 means the output
      // begins with this text.
      EXPECT_EQ(run.out.rfind("configuration \"" + file + "\"\n", 0), 0u) << run.out;
    } else {
      EXPECT_EQ(run.out.rfind("usage: krelsub config FILE\n", 0), 0u) << label;
      // The usage line alone is what a wrong call gets; help asked for must go on to explain the
      // exit status, and on standard output.
      EXPECT_NE(run.out.find("Exit status"), std::string::npos) << label;
      EXPECT_EQ(run.err, "") << label;
    }
  }
  // A file whose name begins with '-' is read after "--".
  const std::string dashed = dir.path() + "/-m.config";
  // 3 differs from the default of 10, so the output shows that the file was really read.
  WriteFile(dashed, Subs("<MaxSubscribers>3</MaxSubscribers>"));
  const krel::test::ProgramResult run = RunProgram(kTool, {"config", "--", dashed});
  EXPECT_EQ(run.status, 0) << run.err;
  // The newline right after the number keeps this from matching 30, or the line for pairs, which
  // goes on with "per subscriber".
  EXPECT_NE(run.out.find("at most 3\n"), std::string::npos) << run.out;
  // The tool's own list of commands names it.
  EXPECT_NE(RunProgram(kTool, {}).err.find("config"), std::string::npos);
}

}  // namespace
