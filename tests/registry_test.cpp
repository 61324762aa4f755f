// The registry stand-in: how the INI file is read, when it is read again,
// and what a missing, unreadable or oversized entry gives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/registry.h"
#include "platform/win_errors.h"
#include "support/test_env.h"

namespace {

using krel::platform::kErrorFileNotFound;
using krel::platform::kErrorInvalidHandle;
using krel::platform::kErrorInvalidParameter;
using krel::platform::kErrorMoreData;
using krel::platform::RegistryKey;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A registry file of its own for each test.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest()
      : path_(dir_.path() + "/registry.ini"), env_("KREL_REGISTRY_FILE", path_.c_str()) {}

  // Opens `key` and reads `value`; the data, or the error code as "#<code>".
  static std::string Read(const char* key, const char* value) {
    RegistryKey handle;
    const int32_t opened = handle.Open(key);
    if (opened != 0) return "#open" + std::to_string(opened);
    char data[256];
    uint32_t length = sizeof data;
    const int32_t queried = handle.QueryValue(value, data, &length);
    if (queried != 0) return "#" + std::to_string(queried);
    EXPECT_EQ(length, std::strlen(data) + 1) << "reported size of " << value;
    return data;
  }

  krel::test::ScopedTempDir dir_;
  std::string path_;
  krel::test::ScopedEnv env_;
};

const char kSampleFile[] =
    "; a comment line\n"
    "Orphan=outside any key\n"
    "[SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder]\n"
    "Errors=ON\n"
    "Information=ON \n"
    "  Spaced Name  = data with a leading blank\n"
    "Equals=a=b=c\n"
    "Empty=\n"
    "Dup=first\n"
    "Dup=second\n"
    "#Commented=ON\n"
    "no equals sign here\n"
    "[software\\other]\r\n"
    "Crlf=windows line\r\n"
    "  [  SOFTWARE\\Padded  ]  \n"
    "Inside=padded header\n"
    "[SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\FEEDER]\n"
    "Dup=third\n"
    "Later=from the second header\n"
    "Last=no line end";

struct ReadCase {
  const char* key;
  const char* value;
  const char* expected;
  // the fault the row would catch
  const char* catches;
};

const ReadCase kReadCases[] = {
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder", "Errors", "ON",
     "plain lookup"},
    {"software\\BRENMARK\\krelium\\17.0\\GROUP200\\subscriptions\\logging\\Feeder", "errors", "ON",
     "key path or value name compared with case"},
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder", "Information",
     "ON ", "data trimmed at the end"},
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder", "Spaced Name",
     " data with a leading blank", "name not trimmed, or data trimmed at the start"},
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder", "Equals",
     "a=b=c", "data cut at a later '='"},
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder", "Empty", "",
     "empty data taken as missing"},
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder", "Dup", "first",
     "a later duplicate overriding the first"},
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder", "Later",
     "from the second header", "a repeated header replacing the key's values"},
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder", "Last",
     "no line end", "last line without a line end lost"},
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder", "#Commented",
     "#2", "comment line read as a value"},
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder", "Orphan", "#2",
     "value before any header given to the first key"},
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feeder", "Missing", "#2",
     "missing value not reported as not found"},
    {"SOFTWARE\\other", "Crlf", "windows line", "CR of a CRLF line kept, or CRLF header missed"},
    {"SOFTWARE\\Padded", "Inside", "padded header", "blanks around a header kept"},
    {"SOFTWARE\\Brenmark", "Errors", "#open2", "a parent key matched as a prefix"},
    {"SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\feede", "Errors",
     "#open2", "a key matched by prefix"},
};

TEST_F(RegistryTest, ReadsValuesByTheFileRules) {
  WriteFile(path_, kSampleFile);
  for (const ReadCase& c : kReadCases) {
    EXPECT_EQ(Read(c.key, c.value), c.expected) << c.key << " / " << c.value << ": " << c.catches;
  }
}

TEST_F(RegistryTest, ValueLongerThanTheBufferIsMoreDataAndWritesNothing) {
  WriteFile(path_, "[K]\nTen=0123456789\n");
  RegistryKey key;
  ASSERT_EQ(key.Open("K"), 0);

  struct SizeCase {
    uint32_t buffer_size;
    int32_t expected_result;
  };
  // 11 bytes are needed: ten characters and the NUL.
  const SizeCase cases[] = {{0, kErrorMoreData}, {1, kErrorMoreData}, {10, kErrorMoreData},
                            {11, 0}, {100, 0}};
  for (const SizeCase& c : cases) {
    char data[128];
    std::memset(data, '#', sizeof data);
    uint32_t length = c.buffer_size;
    EXPECT_EQ(key.QueryValue("Ten", data, &length), c.expected_result) << c.buffer_size;
    EXPECT_EQ(length, 11u) << "needed size reported for buffer " << c.buffer_size;
    if (c.expected_result == 0) {
      EXPECT_STREQ(data, "0123456789");
    } else {
      EXPECT_EQ(data[0], '#') << "a value that does not fit was partly written";
    }
  }
  uint32_t length = 0;
  EXPECT_EQ(key.QueryValue("Ten", nullptr, &length), 0) << "size query without a buffer";
  EXPECT_EQ(length, 11u);
  char data[16];
  EXPECT_EQ(key.QueryValue("Ten", data, nullptr), kErrorInvalidParameter);
}

TEST_F(RegistryTest, ClosedKeyAnswersInvalidHandle) {
  WriteFile(path_, "[K]\nA=1\n");
  RegistryKey key;
  char data[8];
  uint32_t length = sizeof data;
  EXPECT_EQ(key.QueryValue("A", data, &length), kErrorInvalidHandle) << "never opened";
  ASSERT_EQ(key.Open("K"), 0);
  key.Close();
  key.Close();  // closing twice does nothing
  EXPECT_EQ(key.QueryValue("A", data, &length), kErrorInvalidHandle) << "closed";
  EXPECT_NE(key.Open("NoSuchKey"), 0);
  EXPECT_EQ(key.QueryValue("A", data, &length), kErrorInvalidHandle) << "failed open left it open";
}

TEST_F(RegistryTest, MissingOrUnreadableFileHoldsNoKeys) {
  // Missing.
  EXPECT_EQ(Read("K", "A"), "#open2");
  // A folder where the file should be: it opens but cannot be read as one.
  std::filesystem::create_directory(path_);
  EXPECT_EQ(Read("K", "A"), "#open2");
  std::filesystem::remove(path_);
  // A file without read permission (root reads it anyway).
  WriteFile(path_, "[K]\nA=1\n");
  ::chmod(path_.c_str(), 0);
  const bool readable = ::access(path_.c_str(), R_OK) == 0;
  EXPECT_EQ(Read("K", "A"), readable ? "1" : "#open2");
  // Readable again: the change of permission alone is seen.
  ::chmod(path_.c_str(), 0644);
  EXPECT_EQ(Read("K", "A"), "1");
  // Gone again.
  std::filesystem::remove(path_);
  EXPECT_EQ(Read("K", "A"), "#open2");
  // A FIFO: not a file either, and the open must not wait for a writer
  // (every trace call would hang there). Should it wait, a writer that
  // opens the other end lets it go on, so that the test can fail.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return Read("K", "A"); });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "the open of a FIFO waited for a writer";
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(read.get(), "#open2");
  std::filesystem::remove(path_);
}

TEST_F(RegistryTest, ChangedFileIsReadAtTheNextOpen) {
  // Each step rewrites the file in place, keeping its size, straight after
  // the previous read: only the time stamps (or nothing, within one clock
  // tick) tell the versions apart.
  const char* versions[] = {"[K]\nErrors=off\n", "[K]\nErrors=ON \n", "[K]\nErrors=on!\n",
                            "[K]\nErrors=ONN\n"};
  for (const char* text : versions) {
    WriteFile(path_, text);
    const std::string expected = std::string(text).substr(11, std::strlen(text) - 12);
    EXPECT_EQ(Read("K", "Errors"), expected) << "stale image after rewriting in place";
  }
  // Replaced by rename: another inode.
  const std::string staged = dir_.path() + "/staged.ini";
  WriteFile(staged, "[K]\nErrors=renamed\n");
  std::filesystem::rename(staged, path_);
  EXPECT_EQ(Read("K", "Errors"), "renamed");
  // Another file named by the variable.
  const std::string other = dir_.path() + "/other.ini";
  WriteFile(other, "[K]\nErrors=other file\n");
  krel::test::ScopedEnv switch_file("KREL_REGISTRY_FILE", other.c_str());
  EXPECT_EQ(Read("K", "Errors"), "other file");
}

TEST_F(RegistryTest, OpenKeyKeepsTheVersionItWasOpenedOn) {
  WriteFile(path_, "[K]\nA=old\n");
  RegistryKey held;
  ASSERT_EQ(held.Open("K"), 0);
  WriteFile(path_, "[K]\nA=new value\n");
  EXPECT_EQ(Read("K", "A"), "new value");  // parses the new version
  char data[32];
  uint32_t length = sizeof data;
  ASSERT_EQ(held.QueryValue("A", data, &length), 0) << "the older image was freed under the key";
  EXPECT_STREQ(data, "old");
}

TEST_F(RegistryTest, UnchangedFileIsParsedOnce) {
  WriteFile(path_, "[K]\nA=1\n");
  // Let the file's time stamps age past a clock tick, so that a read can
  // trust them.
  ::usleep(60 * 1000);
  const uint64_t before = krel::platform::RegistryParseCount();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Read("K", "A"), "1");
  EXPECT_EQ(krel::platform::RegistryParseCount() - before, 1u)
      << "an unchanged file was parsed again";
  WriteFile(path_, "[K]\nA=2\n");
  EXPECT_EQ(Read("K", "A"), "2");
  EXPECT_GT(krel::platform::RegistryParseCount() - before, 1u);
}

}  // namespace
