// The krelsub tool's front door, run as its users run it: the list of
// commands, each command's --help, the exit statuses, and usage errors that
// say what was wrong and create nothing. The reference must cover every
// command, flag and environment variable, in --help and in the manual page.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/program_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using krel::test::FileText;
using krel::test::FolderEntries;
using krel::test::ProgramResult;
using krel::test::RunProgram;
using krel::test::WriteFile;

const std::string kTool = KRELSUB_PATH;
const std::string kSourceDir = KREL_SOURCE_DIR;

std::string Shown(const std::vector<std::string>& args) {
  std::string text = "krelsub";
  for (const std::string& a : args) text += " '" + a + "'";
  return text;
}

// The commands `krelsub help` lists: the first word of each line under
// "commands:" that is indented by two spaces.
std::vector<std::string> ListedCommands(const std::string& help) {
  std::vector<std::string> names;
  const size_t start = help.find("\ncommands:\n");
  if (start == std::string::npos) return names;
  const std::regex line("^  ([a-z][a-z-]*) ");
  size_t at = start + 11;
  while (at < help.size() && help[at] != '\n') {
    const size_t end = help.find('\n', at);
    const std::string text = help.substr(at, end - at);
    std::smatch m;
    if (std::regex_search(text, m, line)) names.push_back(m[1]);
    at = end + 1;
  }
  return names;
}

// Each distinct match of group 1 of `pattern` in `text`.
std::set<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    found.insert((*it)[1]);
  }
  return found;
}

// The manual page as it reads once roff's escaped hyphens are plain.
std::string ManualText() {
  std::string text = krel::test::FileText(kSourceDir + "/doc/krelsub.1");
  for (size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) {
    text.erase(at, 1);
  }
  return text;
}

// Every environment variable the library and the tool read, from their
// sources: the names passed to getenv and those of the constants named
// k...Variable that hold the names the platform layer reads.
std::set<std::string> VariablesRead() {
  std::set<std::string> names;
  for (const char* folder : {"/src", "/tools"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kSourceDir + folder)) {
      const std::string ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const std::string code = krel::test::FileText(entry.path());
      for (const std::string& pattern :
           {std::string(R"(getenv\("([A-Z_]+)\"\))"),
            std::string(R"re(Variable\[\] = "([A-Z_]+)")re")}) {
        for (const std::string& name : Matches(code, pattern)) names.insert(name);
      }
    }
  }
  return names;
}

TEST(KrelsubCli, HelpInEachFormListsTheCommandsAndEveryVariable) {
  const ProgramResult help = RunProgram(kTool, {"help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  // A new user's first three tries, once refused as unknown commands.
  for (const char* form : {"--help", "-h"}) {
    const ProgramResult other = RunProgram(kTool, {form});
    EXPECT_EQ(other.status, 0) << form << ": " << other.err;
    EXPECT_EQ(other.out, help.out) << form;
  }
  const std::vector<std::string> listed = ListedCommands(help.out);
  for (const char* command : {"demo", "server", "watch", "info", "save", "layout", "bench"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), command), listed.end())
        << command << " not listed in\n" << help.out;
  }
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "demo-subscriber"), listed.end())
      << "internal commands are not for users";
  const std::set<std::string> variables = VariablesRead();
  ASSERT_TRUE(variables.count("KREL_IPC_PREFIX") == 1 && variables.count("KREL_LOGS_PATH") == 1)
      << "the scan of the sources found too little";
  const std::string manual = ManualText();
  for (const std::string& name : variables) {
    EXPECT_NE(help.out.find("  " + name + " "), std::string::npos) << name << " not in --help";
    EXPECT_NE(manual.find(".B " + name + "\n"), std::string::npos) << name << " not in the manual";
  }
  for (const char* status : {"0 success", "1 failure", "2 usage error", "130"}) {
    EXPECT_NE(help.out.find(status), std::string::npos) << status;
  }
}

TEST(KrelsubCli, EachCommandsHelpIsTheSameInEveryFormAndInTheManual) {
  const ProgramResult help = RunProgram(kTool, {"help"});
  const std::vector<std::string> listed = ListedCommands(help.out);
  ASSERT_GE(listed.size(), 7u) << help.out;
  const std::string manual = ManualText();
  for (const std::string& command : listed) {
    const ProgramResult reference = RunProgram(kTool, {command, "--help"});
    EXPECT_EQ(reference.status, 0) << command << ": " << reference.err;
    EXPECT_EQ(reference.err, "") << command;
    // `setup` is another name of `layout`, with its reference.
    const std::string usage_name = command == "setup" ? "layout" : command;
    EXPECT_EQ(reference.out.rfind("usage: krelsub " + usage_name, 0), 0u)
        << command << ":\n" << reference.out;
    for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
             {command, "-h"}, {"help", command}}) {
      const ProgramResult other = RunProgram(kTool, form);
      EXPECT_EQ(other.status, 0) << Shown(form) << ": " << other.err;
      EXPECT_EQ(other.out, reference.out) << Shown(form);
    }
    // The same command in the manual, with each flag its --help names.
    EXPECT_NE(manual.find(".SS \"krelsub " + usage_name), std::string::npos)
        << command << " has no section in doc/krelsub.1";
    for (const std::string& flag : Matches(reference.out, R"((--[a-z][a-z-]*))")) {
      if (flag == "--help") continue;
      EXPECT_NE(manual.find(flag), std::string::npos)
          << command << " " << flag << " not in doc/krelsub.1";
    }
  }
}

// Each row was a fault a new user met, or a flag out of range: the answer
// must be exit status 2, what was wrong, the usage line, and nothing made.
TEST(KrelsubCli, UsageErrorsSayWhatWasWrongAndCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{}, "krelsub: no command given"},
      {{"nosuch"}, "krelsub: unknown command 'nosuch'"},
      {{"help", "nosuch"}, "no command 'nosuch'"},
      {{"demo", "-5"}, "SECONDS must be a whole number from 1 to 600, not '-5'"},
      {{"demo", "1", "abc"}, "RATE must be a whole number from 1 to 10,000,000, not 'abc'"},
      {{"demo", "0"}, "SECONDS must be a whole number from 1 to 600, not '0'"},
      {{"demo", "1", "2", "3"}, "unexpected argument '3'"},
      {{"layout", "3"}, "S and P come together: give both or neither"},
      {{"layout", "2", "3", "--bogus"}, "unknown option '--bogus'"},
      {{"layout", "1000000", "1000000"},
       "a region for 1,000,000 subscribers of 1,000,000 pairs would take 28.1 TB, more than the "
       "4.29 GB (4 GiB) that its 32-bit offsets reach"},
      {{"watch", "", "5:1"}, "the subscription name is empty"},
      {{"watch", std::string(32, 'n'), "5:1"}, "is 32 characters long; at most 31 are taken"},
      {{"watch", "me"}, "at least one RECORD:FIELD is missing"},
      {{"watch", "me", "5-1"}, "'5-1' is not RECORD:FIELD"},
      {{"server", "--subscribers", "0"}, "--subscribers must be a whole number from 1"},
      {{"server", "--subscribers", "1000000", "--pairs", "1000000"},
       "would take 28.1 TB, more than the 4.29 GB"},
      {{"server", "--rate", "fast"}, "--rate must be a whole number from 0 to 10,000,000"},
      {{"server", "--cache-size", "1023"}, "--cache-size must be a whole number from 1,024"},
      {{"server", "--sweep"}, "--sweep needs a number"},
      {{"server", "--config="}, "--config needs a value"},
      {{"server", "5", "--bogus"}, "unknown option '--bogus'"},
      {{"info", "extra"}, "takes no argument but --json"},
      {{"save"}, "FILE is missing"},
      {{"bench", "--bogus"}, "unknown option '--bogus'"},
  };
  krel::test::ScopedIpcPrefix prefix;
  krel::test::ScopedTempDir temp;
  krel::test::ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
  const std::string group = temp.path() + "/group";
  ASSERT_TRUE(fs::create_directory(group));
  krel::test::ScopedEnv group_env("TALVEN_GROUP_FOLDER_NAME", group.c_str());
  for (const Case& c : cases) {
    const ProgramResult r = RunProgram(kTool, c.args);
    const std::string shown = Shown(c.args);
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << " said:\n" << r.err;
    EXPECT_NE(r.err.find("usage: krelsub"), std::string::npos) << shown << " said:\n" << r.err;
    EXPECT_EQ(prefix.Leftovers(), std::vector<std::string>{}) << shown;
    EXPECT_EQ(FolderEntries(temp.path()), std::vector<std::string>{"group"}) << shown;
    EXPECT_EQ(FolderEntries(group), std::vector<std::string>{}) << shown;
  }
}

// Without a server, the commands that need one fail with 1 and the
// library's message for the code, and make nothing either.
TEST(KrelsubCli, FailuresExitWithOneAndTheLibrarysMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"watch", "me", "5:1"}, "krelsub watch: no subscription region: 2 \"0x2\""},
      {{"info", "--json"}, "krelsub info: no subscription region: 2 \"0x2\""},
  };
  krel::test::ScopedIpcPrefix prefix;
  for (const Case& c : cases) {
    const ProgramResult r = RunProgram(kTool, c.args);
    const std::string shown = Shown(c.args);
    EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << " said:\n" << r.err;
    EXPECT_EQ(prefix.Leftovers(), std::vector<std::string>{}) << shown;
  }
}

// `make demo` builds only the library and the tool, and `krelsub bench`
// then once said to go and run `make bench`. In a build folder of the
// source tree it builds its benchmarks itself (make's peer-deps and
// bench-build, into its own folder) and runs what that built; a failed
// build, or a krelsub that is in no build folder, is a failure that says
// so. The source tree here is a stand-in whose Makefile records what it
// was asked and "builds" a benchmark that hands over one figure.
TEST(KrelsubCli, BenchWithNoBenchmarksBuiltBuildsThemWhereItCan) {
  struct Case {
    const char* name;
    bool in_build_folder;
    const char* bench_build_recipe;
    int status;
    const char* says;          // on standard output or error
    const char* make_was_asked;  // what the stand-in Makefile recorded, or ""
  };
  const Case cases[] = {
      {"built, then run", true,
       "mkdir -p $(BUILD_DIR)/bench && cp probe.sh $(BUILD_DIR)/bench/probe_bench", 0,
       "no benchmarks are built in", "peer-deps bench-build"},
      {"the build fails", true, "exit 3", 1, "building the benchmarks failed (make exited 2)",
       "peer-deps bench-build"},
      {"no build folder", false, "exit 3", 1, "`make bench` there installs it", ""},
  };
  for (const Case& c : cases) {
    krel::test::ScopedTempDir temp;
    const std::string source = temp.path() + "/source";
    const std::string build = temp.path() + "/build";
    std::filesystem::create_directories(source + "/bench");
    std::filesystem::create_directories(build);
    WriteFile(source + "/bench/CMakeLists.txt", "");
    WriteFile(source + "/Makefile",
              "peer-deps:\n\tprintf 'peer-deps ' >> $(BUILD_DIR)/asked\n"
              "bench-build:\n\tprintf 'bench-build' >> $(BUILD_DIR)/asked; " +
                  std::string(c.bench_build_recipe) + "\n");
    WriteFile(source + "/probe.sh",
              "#!/bin/sh\nprintf 'figure\\tprobe\\tmade by make\\t2\\tns\\tpeer\\t4\\n'\n");
    std::filesystem::permissions(source + "/probe.sh", std::filesystem::perms::owner_all);
    if (c.in_build_folder) {
      WriteFile(build + "/CMakeCache.txt",
                "# a comment\nCMAKE_HOME_DIRECTORY:INTERNAL=" + source + "\n");
    }
    std::filesystem::copy_file(kTool, build + "/krelsub");
    const std::string json = temp.path() + "/figures.json";
    const ProgramResult r = RunProgram(build + "/krelsub", {"bench", "--json", json});
    const std::string shown = std::string(c.name) + "\n" + r.out + r.err;
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << shown;
    const std::string asked =
        std::filesystem::exists(build + "/asked") ? FileText(build + "/asked") : "";
    EXPECT_EQ(asked, c.make_was_asked) << shown;
    if (c.status == 0) {
      EXPECT_NE(r.out.find("== probe"), std::string::npos) << shown;
      EXPECT_NE(FileText(json).find("made by make"), std::string::npos) << shown;
    } else {
      EXPECT_FALSE(std::filesystem::exists(json)) << shown;
    }
  }
}

}  // namespace
