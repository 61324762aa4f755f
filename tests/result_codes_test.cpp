// Result codes: the message table and LookupSubscriptionError's cutting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KrelSubAPI.h"
#include "api/result_codes.h"

namespace {

struct LookupCase {
  int32_t code;
  uint32_t buffer_length;
  const char* expected_text;
  uint32_t expected_result;
};

// Each row would catch: a wrong message, a wrong fallback format, or an
// off-by-one in the cutting rule.
const LookupCase kLookupCases[] = {
    {-2034, 1024, "Subscription has been terminated because of timeout", 51},
    {-2100, 1024, "0xFFFFF7CC", 10},
    {5, 1024, "0x5", 3},
    {0, 5, "No e", 5},
    {0, 8, "No erro", 8},
    {0, 9, "No error", 8},
    {0, 1, "", 1},
    {-2001, 1024, "The KRELSUBSCRIPTION shared memory already initialized", 54},
    {-2062, 1024,
     "Clients with different bitness from the Krel server are not allowed to use subscription", 87},
    {-2029, 1024,
     "Invalid talven data type. Only DTYPUSTS, DTYPQUSHRT, DTYPQULONG, DTYPQUREAL, DTYPQUDUBL and "
     "DTYPQUTEXT are allowed",
     114},
    {static_cast<int32_t>(0x8000FFFFu), 1024, "0x8000FFFF", 10},
    {-2000, 1024, "0xFFFFF830", 10},
    {-2063, 1024, "0xFFFFF7F1", 10},
    // The one system code the table names: only a wrong setting causes it.
    {1319, 1024, "The group named by KREL_SUBSCRIPTION_GROUP does not exist", 57},
};

TEST(LookupSubscriptionError, TableOfCases) {
  for (const LookupCase& c : kLookupCases) {
    char buffer[1024];
    std::memset(buffer, 'x', sizeof buffer);
    uint32_t result = LookupSubscriptionError(c.code, buffer, c.buffer_length);
    EXPECT_EQ(result, c.expected_result) << "code " << c.code << " length " << c.buffer_length;
    EXPECT_STREQ(buffer, c.expected_text) << "code " << c.code << " length " << c.buffer_length;
    // Nothing is written past the buffer the caller named.
    if (c.buffer_length < sizeof buffer) {
      EXPECT_EQ(buffer[c.buffer_length], 'x') << "code " << c.code;
    }
  }
}

TEST(LookupSubscriptionError, ZeroLengthWritesNothing) {
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(LookupSubscriptionError(-2034, buffer, 0), 0u);
  EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
  EXPECT_EQ(LookupSubscriptionError(-2034, nullptr, 10), 0u);
}

TEST(ResultCodes, EveryLibraryCodeHasOneDistinctMessage) {
  for (int32_t code = -2062; code <= -2001; ++code) {
    const char* message = krel::ResultCodeMessage(code);
    ASSERT_NE(message, nullptr) << code;
    EXPECT_GT(std::strlen(message), 10u) << code;
    for (int32_t other = code + 1; other <= -2001; ++other) {
      EXPECT_STRNE(message, krel::ResultCodeMessage(other)) << code << " and " << other;
    }
  }
  EXPECT_STREQ(krel::ResultCodeMessage(0), "No error");
  EXPECT_EQ(krel::ResultCodeMessage(-2000), nullptr);
  EXPECT_EQ(krel::ResultCodeMessage(-2063), nullptr);
  EXPECT_EQ(krel::ResultCodeMessage(1), nullptr);
}

TEST(ResultCodes, NamedConstantsMatchTheirMessages) {
  struct Named {
    krel::ResultCode code;
    const char* message;
  };
  const Named named[] = {
      {krel::kInvalidHandle, "Invalid Krel subscription handle"},
      {krel::kRegionCreatedByOtherProcess,
       "The KRELSUBSCRIPTION shared memory already created by some other process"},
      {krel::kRegionCreatedInThisProcess, "The KRELSUBSCRIPTION shared memory has been created"},
      {krel::kNoUpdateWithinTimeout, "No update available within timeout"},
      {krel::kCacheDataInvalidSize, "Cache data has invalid size"},
      {krel::kInvalidRecordId, "Record id is invalid"},
  };
  for (const Named& n : named) EXPECT_STREQ(krel::ResultCodeMessage(n.code), n.message);
}

}  // namespace
