// Appending to the trace log: lines reach a plain file, and nothing planted
// under the log's name (its folder may be open to everyone, its name is the
// program and the pid) is followed, written through or waited on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/log_file.h"
#include "platform/unique_fd.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/test_env.h"

namespace {

using krel::platform::AppendLine;
using krel::platform::UniqueFd;
using krel::test::ChildProcess;
using krel::test::FileText;
using krel::test::ScopedTempDir;

constexpr size_t kNoCap = 1 << 20;

bool Append(const std::string& path, const std::string& line) {
  return AppendLine(path.c_str(), line.data(), line.size(), kNoCap);
}

// args: path. Appends one line there; 0 when it was refused.
KREL_CHILD_MAIN(log_append_child) {
  if (args.size() != 1) return 2;
  return Append(args[0], "line\n") ? 1 : 0;
}

}  // namespace

TEST(LogFile, LinesAreAppendedToAPlainFile) {
  ScopedTempDir dir;
  const std::string log = dir.path() + "/app_1.log";
  EXPECT_TRUE(Append(log, "first\n"));
  EXPECT_TRUE(Append(log, "second\n"));
  EXPECT_EQ(FileText(log), "first\nsecond\n");
}

// A link planted under the log's name, to a file outside: the line is lost
// and the file it points at keeps its bytes. Without O_NOFOLLOW the line
// lands in it (and past the cap, it is emptied).
TEST(LogFile, PlantedLinkIsNotFollowedAndItsTargetIsUntouched) {
  const struct {
    const char* what;
    bool hard;
  } cases[] = {{"symbolic link", false}, {"hard link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const std::string target = dir.path() + "/precious";
    const std::string precious(500, 'p');
    std::ofstream(target, std::ios::binary) << precious;
    const std::string log = dir.path() + "/app_2.log";
    ASSERT_EQ(c.hard ? ::link(target.c_str(), log.c_str()) : ::symlink(target.c_str(), log.c_str()),
              0);
    EXPECT_FALSE(AppendLine(log.c_str(), "x\n", 2, 100));  // a cap the target exceeds
    EXPECT_EQ(FileText(target), precious);
  }
}

// A FIFO under the log's name: a blocking open for writing waits for a
// reader forever, so each case runs in a child that must come back; with a
// reader present the line must not go into the FIFO either.
TEST(LogFile, PlantedFifoIsRefusedWithoutWaiting) {
  for (const bool reader_present : {false, true}) {
    SCOPED_TRACE(reader_present ? "a reader holds the FIFO" : "nobody reads the FIFO");
    ScopedTempDir dir;
    const std::string log = dir.path() + "/app_3.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
    UniqueFd reader;
    if (reader_present) reader = UniqueFd(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
    ChildProcess child("log_append_child", {log});
    EXPECT_EQ(child.Wait(), 0) << "-1: the child hung in open; 1: the line was written";
    if (reader_present) {
      char byte;
      EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the line went into the FIFO";
    }
  }
}

// A file planted under the log's name by another user, open to its planter
// (the log folder is open to everyone, the name is easy to guess): the
// line is lost, the planter's file keeps its bytes, and nothing is emptied.
// Written there, the lines could be read by the planter and mixed with
// lines the planter writes itself.
TEST(LogFile, PlantedFileOfAnotherUserIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the file another owner";
  ScopedTempDir dir;
  const std::string log = dir.path() + "/app_4.log";
  const std::string planted = "planted\n";
  std::ofstream(log, std::ios::binary) << planted;
  ASSERT_EQ(::chown(log.c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  EXPECT_FALSE(Append(log, "a trace line\n"));
  EXPECT_FALSE(AppendLine(log.c_str(), "x\n", 2, 4));  // a cap the file exceeds
  EXPECT_EQ(FileText(log), planted);
}

TEST(LogFile, CreatedFolderGetsTheStickyBit) {
  ScopedTempDir dir;
  const mode_t old_mask = ::umask(0);  // leaves the folder open to everyone
  const std::string folder = dir.path() + "/Subscriptions";
  krel::platform::CreateFolder(folder.c_str());
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}
