// Configuration variables: looked up at every use, copied whole or not at
// all.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/env.h"
#include "support/test_env.h"

namespace {

using krel::platform::ConfigCopy;
using krel::platform::CopyConfigVariable;

constexpr const char kVariable[] = "KREL_TEST_CONFIG_VARIABLE";

TEST(ConfigVariables, CopiesWholeValuesAndRefusesCutOnes) {
  struct Case {
    const char* value;  // nullptr: not defined
    size_t buffer_size;
    ConfigCopy expected;
    const char* expected_text;
    const char* catches;
  };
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

}  // namespace
