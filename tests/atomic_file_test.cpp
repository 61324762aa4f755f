// Whole-or-nothing file replacement: the previous file survives every
// failure and every crash before the rename, no temporary file is left by a
// failure, and nothing planted under the final name is written through.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/atomic_file_faults.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/test_env.h"

namespace krel::platform {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::FileText;
using test::FolderEntries;
using test::ScopedTempDir;
using test::WriteFile;

constexpr SharedAccess kOwnerWrites{0644, 0755, false, 0};

// Three slices and a bit, so that a failure can land in the middle.
std::string BigText() {
  std::string text(3 * (size_t{1} << 20) + 17, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// Replaces `path` with `text`; the first failing call's errno, else 0.
int Replace(const std::string& path, const std::string& text, AtomicFile* file) {
  if (const int created = file->Create(path.c_str(), kOwnerWrites)) return created;
  if (const int written = file->Write(text.data(), text.size())) return written;
  return file->Commit();
}

TEST(AtomicFile, ReplacesTheFileWholeWithTheGivenModeWhateverTheUmask) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/data.bin";
  WriteFile(path, "previous contents, longer than what replaces them");
  const mode_t old_umask = ::umask(077);
  AtomicFile file;
  const int result = Replace(path, "new", &file);
  ::umask(old_umask);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(FileText(path), "new");
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"data.bin"});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(file.failed_step(), AtomicFileStep::kNone);
  EXPECT_TRUE(file.temporary_path().empty());
}

// Each step failing, as a disk or file system would make it fail: the
// previous file keeps its bytes and no temporary file is left, except when
// the folder's sync fails, which comes after the rename.
TEST(AtomicFile, AFailedStepLeavesThePreviousFileAndNoTemporaryFile) {
  struct Case {
    AtomicFileStep step;
    int32_t hits;
    int error;
    bool replaced;
  };
  const Case cases[] = {
      {AtomicFileStep::kCreate, 1, EACCES, false},
      {AtomicFileStep::kWrite, 1, ENOSPC, false},
      {AtomicFileStep::kWrite, 3, ENOSPC, false},  // after two slices
      {AtomicFileStep::kSync, 1, EIO, false},
      {AtomicFileStep::kRename, 1, EXDEV, false},
      {AtomicFileStep::kFolderSync, 1, EIO, true},
  };
  const std::string text = BigText();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(c.step) << " hit " << c.hits);
    ScopedTempDir dir;
    const std::string path = dir.path() + "/data.bin";
    WriteFile(path, "previous");
    ArmAtomicFileFault(c.step, c.hits, c.error);
    {
      AtomicFile file;
      EXPECT_EQ(Replace(path, text, &file), c.error);
      EXPECT_EQ(file.failed_step(), c.step);
      EXPECT_TRUE(file.temporary_path().empty());
    }
    ArmAtomicFileFault(AtomicFileStep::kNone, 0, 0);
    EXPECT_EQ(FileText(path), c.replaced ? text : "previous");
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"data.bin"});
  }
}

// Real failures: a missing folder, a folder under the final name (the
// rename cannot replace it), a file size limit (EFBIG, as a full disk gives
// ENOSPC, part-way through the writes).
KREL_CHILD_MAIN(ReplaceUnderFileSizeLimit) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{size_t{1} << 20, size_t{1} << 20};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
  AtomicFile file;
  const int result = Replace(args.at(0), BigText(), &file);
  return result == EFBIG && file.failed_step() == AtomicFileStep::kWrite ? 0 : 1;
}

TEST(AtomicFile, RealFailuresLeaveThePreviousFileAndNoTemporaryFile) {
  ScopedTempDir dir;
  {
    AtomicFile file;
    EXPECT_EQ(Replace(dir.path() + "/missing/data.bin", "x", &file), ENOENT);
    EXPECT_EQ(file.failed_step(), AtomicFileStep::kCreate);
  }
  const std::string folder_name = dir.path() + "/taken";
  fs::create_directory(folder_name);
  WriteFile(folder_name + "/inside", "kept");
  {
    AtomicFile file;
    EXPECT_EQ(Replace(folder_name, "x", &file), EISDIR);
    EXPECT_EQ(file.failed_step(), AtomicFileStep::kRename);
  }
  EXPECT_EQ(FileText(folder_name + "/inside"), "kept");
  const std::string path = dir.path() + "/data.bin";
  WriteFile(path, "previous");
  EXPECT_EQ(test::RunChild("ReplaceUnderFileSizeLimit", {path}), 0);
  EXPECT_EQ(FileText(path), "previous");
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"data.bin", "taken"}));
}

// A crash between the sync and the rename: the previous file is there as it
// was; what the crash leaves beside it is the complete temporary file.
KREL_CHILD_MAIN(ReplaceAndDieBeforeRename) {
  ArmAtomicFileFault(AtomicFileStep::kRename, 1, kAtomicFileKill);
  AtomicFile file;
  Replace(args.at(0), BigText(), &file);
  return 1;
}

TEST(AtomicFile, ACrashBeforeTheRenameLeavesThePreviousFile) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/data.bin";
  WriteFile(path, "previous");
  EXPECT_EQ(test::RunChild("ReplaceAndDieBeforeRename", {path}), 128 + SIGKILL);
  EXPECT_EQ(FileText(path), "previous");
  const std::vector<std::string> names = FolderEntries(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(FileText(dir.path() + "/" + names[1]), BigText());
}

// Dropped before Commit: the temporary file goes, the previous file stays.
TEST(AtomicFile, AnUncommittedReplacementRemovesItsTemporaryFile) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/data.bin";
  WriteFile(path, "previous");
  {
    AtomicFile file;
    ASSERT_EQ(file.Create(path.c_str(), kOwnerWrites), 0);
    ASSERT_EQ(file.Write("abc", 3), 0);
    ASSERT_FALSE(file.temporary_path().empty());
    EXPECT_EQ(file.temporary_path().rfind(dir.path() + "/", 0), 0u) << "not in the same folder";
  }
  EXPECT_EQ(FileText(path), "previous");
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"data.bin"});
}

// A symbolic link planted under the final name is replaced itself: the file
// it points at keeps its bytes.
TEST(AtomicFile, ALinkUnderTheFinalNameIsReplacedNotWrittenThrough) {
  ScopedTempDir dir;
  ScopedTempDir elsewhere;
  const std::string victim = elsewhere.path() + "/victim";
  WriteFile(victim, "victim");
  const std::string path = dir.path() + "/data.bin";
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  AtomicFile file;
  ASSERT_EQ(Replace(path, "new", &file), 0);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(FileText(path), "new");
  EXPECT_EQ(FileText(victim), "victim");
}

}  // namespace
}  // namespace krel::platform
