// Configuration variables: looked up at every use, copied whole or not at
// all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/env.h"
#include "support/test_env.h"

namespace {

using krel::platform::ConfigCopy;
using krel::platform::CopyConfigVariable;

// Checks how configuration values are read from the process environment and how a mark taken
// earlier reports later changes to it. The lookup tests define or undefine one variable through
// ScopedEnv, then compare what CopyConfigVariable and vtx_getenv give. The mark tests keep to one
// order: Note, change the environment, then MayHaveChanged, because a mark without a Note reports
// a change regardless. The environment belongs to the whole process, so these changes must not
// overlap with other threads reading it.
constexpr const char kVariable[] = "KREL_TEST_CONFIG_VARIABLE";

TEST(ConfigVariables, CopiesWholeValuesAndRefusesCutOnes) {
  struct Case {
    const char* value;  // nullptr: not defined
    size_t buffer_size;
    ConfigCopy expected;
    const char* expected_text;
    const char* catches;
  };
  // The size counts the terminating NUL: "abcdefg" needs 7 + 1 = 8 bytes and fits in 8, while
  // "abcdefgh" needs 9 and is refused, leaving empty text instead of a cut value.
  const Case cases[] = {
      {"/srv/historian", 64, ConfigCopy::kCopied, "/srv/historian", "plain copy"},
      {nullptr, 64, ConfigCopy::kNotDefined, "", "undefined taken as empty text"},
      {"", 64, ConfigCopy::kCopied, "", "empty value taken as undefined"},
      {"abcdefg", 8, ConfigCopy::kCopied, "abcdefg", "exact fit with the NUL refused"},
      {"abcdefgh", 8, ConfigCopy::kTooLong, "", "value cut to fit"},
      {"x", 0, ConfigCopy::kTooLong, "", "zero-size buffer written"},
  };
  for (const Case& c : cases) {
    krel::test::ScopedEnv env(kVariable, c.value);
    char buffer[64];
    // The fill makes writes visible: an empty result must come from a NUL the call stored, and an
    // untouched buffer still starts with '#'.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(CopyConfigVariable(kVariable, buffer, c.buffer_size), c.expected) << c.catches;
    if (c.buffer_size > 0) {
      EXPECT_STREQ(buffer, c.expected_text) << c.catches;
    }
    if (c.buffer_size == 0) {
      EXPECT_EQ(buffer[0], '#') << c.catches;
    }
  }
}

TEST(ConfigVariables, LookupSeesTheCurrentValueEveryTime) {
  krel::test::ScopedEnv first(kVariable, "first");
  const char* seen = krel::platform::vtx_getenv(kVariable);
  ASSERT_NE(seen, nullptr);
  // Compared before the next ScopedEnv, since changing the variable may invalidate the pointer a
  // lookup returned.
  EXPECT_STREQ(seen, "first");
  {
    krel::test::ScopedEnv second(kVariable, "second");
    EXPECT_STREQ(krel::platform::vtx_getenv(kVariable), "second");
  }
  krel::test::ScopedEnv gone(kVariable, nullptr);
  EXPECT_EQ(krel::platform::vtx_getenv(kVariable), nullptr);
  EXPECT_EQ(krel::platform::vtx_getenv(nullptr), nullptr);
}

TEST(ConfigVariables, NamesAndDefaultsOfTheInstallation) {
  EXPECT_STREQ(krel::platform::kLogsPathVariable, "KREL_LOGS_PATH");
  EXPECT_STREQ(krel::platform::kGroupNameVariable, "TALVEN_GROUP_NAME");
  EXPECT_STREQ(krel::platform::kDefaultGroupName, "group200");
  EXPECT_STREQ(krel::platform::kVersionVariable, "KRELIUM_VERSION");
  EXPECT_STREQ(krel::platform::kDefaultVersion, "17.0");
  EXPECT_STREQ(krel::platform::kGroupFolderVariable, "TALVEN_GROUP_FOLDER_NAME");
}

// The environment mark tells, without a scan, whether a variable may have
// been defined since it was taken. Each case changes the environment one
// way and says whether the mark must see it.
TEST(EnvironmentMark, SeesEveryWayAVariableIsAdded) {
  using krel::platform::EnvironmentMark;
  // putenv puts this array itself into the environment, so it must outlive the call; being static
  // also lets the captureless lambda below name it.
  static char put_entry[] = "KREL_TEST_MARK_PUT=1";
  struct Case {
    const char* what;
    void (*change)();
    bool must_see;
  };
  // Removing one variable and adding another leaves the number of entries equal, so a count alone
  // would miss that case.
  const Case cases[] = {
      {"nothing changes", [] {}, false},
      {"setenv of a new variable", [] { ::setenv("KREL_TEST_MARK_NEW", "1", 1); }, true},
      {"putenv of a new variable", [] { ::putenv(put_entry); }, true},
      {"a removal and then an addition",
       [] {
         ::unsetenv("KREL_TEST_MARK_OLD");
         ::setenv("KREL_TEST_MARK_NEW", "1", 1);
       },
       true},
      {"a removal", [] { ::unsetenv("KREL_TEST_MARK_OLD"); }, true},
  };
  for (const Case& c : cases) {
    ::setenv("KREL_TEST_MARK_OLD", "1", 1);
    ::unsetenv("KREL_TEST_MARK_NEW");
    ::unsetenv("KREL_TEST_MARK_PUT");
    // A fresh mark for each case, taken after the set-up above so that those changes don't count.
    EnvironmentMark mark;
    EXPECT_TRUE(mark.MayHaveChanged()) << "a mark never taken must send the caller to look";
    mark.Note();
    EXPECT_FALSE(mark.MayHaveChanged()) << c.what << ": right after the note";
    c.change();
    if (c.must_see) {
      EXPECT_TRUE(mark.MayHaveChanged()) << c.what;
    } else {
      EXPECT_FALSE(mark.MayHaveChanged()) << c.what;
    }
  }
  ::unsetenv("KREL_TEST_MARK_OLD");
  ::unsetenv("KREL_TEST_MARK_NEW");
  ::unsetenv("KREL_TEST_MARK_PUT");
}

// A new array assigned to environ, as a program may do by hand.
TEST(EnvironmentMark, SeesAReplacedArray) {
  krel::platform::EnvironmentMark mark;
  mark.Note();
  char** saved = environ;
  char entry[] = "KREL_TEST_MARK_ONLY=1";
  char* replacement[] = {entry, nullptr};
  environ = replacement;
  const bool seen = mark.MayHaveChanged();
  // Restored before the expectation, so that nothing later reads the one-entry array, which lives
  // on this stack frame.
  environ = saved;
  EXPECT_TRUE(seen);
}

}  // namespace
