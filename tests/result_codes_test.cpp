// Result codes: the message table and LookupSubscriptionError's cutting.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "KrelSubAPI.h"
#include "base/result_codes.h"

namespace {

// Checks how a result code becomes text, from two sides. The lookup tests call
// LookupSubscriptionError with a code, a buffer and a length, then compare the returned count, the
// text and the bytes around it. The later tests ask krel::ResultCodeMessage directly, which has no
// buffer and gives null for a code it doesn't know, where the lookup falls back to hexadecimal.
// Two constant tables supply the expectations, one with picked edge cases and one with the full
// run of library codes. The tests share no changing state, so their order doesn't matter.
struct LookupCase {
  int32_t code;
  // The length told to the function, not the real array size. It must stay at or below 1024, the
  // size of the array the test passes.
  uint32_t buffer_length;
  const char* expected_text;
  // The text's length without its terminator when it fits, otherwise buffer_length itself. "No
  // error" has 8 characters: length 9 gives the whole text and 8, while length 8 gives "No erro"
  // and also 8. The count alone can't tell these two apart, so the text is compared too.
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
    // The system codes the table names: only a wrong setting causes them.
    {1319, 1024, "The group named by KREL_SUBSCRIPTION_GROUP does not exist", 57},
    {206, 1024, "The CacheFilePath of morval.config, or a name made with KREL_IPC_PREFIX, is too long",
     84},
};

TEST(LookupSubscriptionError, TableOfCases) {
  for (const LookupCase& c : kLookupCases) {
    char buffer[1024];
    // The filler makes every expected character and the terminator provably the call's own work,
    // and gives the check after the cut a known byte to find.
    std::memset(buffer, 'x', sizeof buffer);
    uint32_t result = LookupSubscriptionError(c.code, buffer, c.buffer_length);
    EXPECT_EQ(result, c.expected_result) << "code " << c.code << " length " << c.buffer_length;
    EXPECT_STREQ(buffer, c.expected_text) << "code " << c.code << " length " << c.buffer_length;
    // Nothing is written past the buffer the caller named.
    if (c.buffer_length < sizeof buffer) {
      // With length 5, "No e" and its terminator fill indexes 0 to 4, so index 5 must still hold
      // the filler. Rows with length 1024 skip this because that index lies outside the array.
      EXPECT_EQ(buffer[c.buffer_length], 'x') << "code " << c.code;
    }
  }
}

// The whole message table, every text exactly as the library defines it: a
// changed word, a lost or added blank, or two codes swapped shows here.
struct MessageRow {
  int32_t code;
  // Its measured length also sets the expected return value and the size of the tight buffer, so a
  // new row needs no separate count.
  const char* message;
};

// A row's position fixes its code: row 0 is code 0 and row i is -2000 - i. A new code therefore
// goes at the end, and the expected row count changes with it.
const MessageRow kMessageTable[] = {
    {0, "No error"},
    {-2001, "The KRELSUBSCRIPTION shared memory already initialized"},
    {-2002, "The KRELSUBSCRIPTION shared memory has not been created"},
    {-2003, "The KRELSUBSCRIPTION shared memory has been created"},
    {-2004, "The KRELSUBSCRIPTION subscriber already initialized"},
    {-2005, "The maximum number of subscribers allowed has been reached"},
    {-2006, "Failed to create subscriber's wakeup event object"},
    {-2007, "The maximum number of record/field pairs allowed has been reached"},
    {-2008, "Failed to set the security descriptor"},
    {-2009, "Failed to open the global mutex for the KRELSUBSCRIPTION shared memory"},
    {-2010, "Failed to CreateFileMapping for the KRELSUBSCRIPTION shared memory"},
    {-2011, "Failed to OpenFileMapping for the KRELSUBSCRIPTION shared memory"},
    {-2012, "Failed to MapViewOfFile for the KRELSUBSCRIPTION shared memory"},
    {-2013, "Failed to UnMapViewOfFile for the KRELSUBSCRIPTION shared memory"},
    {-2014, "Failed to FlushViewOfFile for the KRELSUBSCRIPTION shared memory"},
    {-2015, "Given field id is not being subscribed"},
    {-2016, "Failed to locate field definition in the record's field list"},
    {-2017, "Internal field structure has already been defined"},
    {-2018, "Given record id is not being subscribed"},
    {-2019, "Krel Database has not been initialized or mapped"},
    {-2020, "Record id is invalid"},
    {-2021, "Field id is invalid"},
    {-2022, "Invalid Krel subscription handle"},
    {-2023, "Invalid wakeup event handle"},
    {-2024, "Failed to open process"},
    {-2025, "Krel subscription API does not support apartment thread COM model"},
    {-2026, "Subscriber's cache is not enabled"},
    {-2027, "Global subscription manager has not been initialized"},
    {-2028, "Invalid cache value buffer to be freed"},
    {-2029,
     "Invalid talven data type. Only DTYPUSTS, DTYPQUSHRT, DTYPQULONG, DTYPQUREAL, "
     "DTYPQUDUBL and DTYPQUTEXT are allowed"},
    {-2030, "Update request not supported"},
    {-2031, "Data type is not recognized, possibly corrupted cache file"},
    {-2032, "Failed to convert to a long"},
    {-2033, "Failed to load MORVAL configuration file"},
    {-2034, "Subscription has been terminated because of timeout"},
    {-2035, "Failed to get a display string"},
    {-2036, "Failed to get an IQvQueue interface pointer"},
    {-2037, "No cached data available"},
    {-2038, "Cache data has invalid size"},
    {-2039, "Invalid process ID"},
    {-2040, "Invalid wake up event handle"},
    {-2041, "Krel Subscription API is not enabled, see morval.config"},
    {-2042, "No update available within timeout"},
    {-2043, "The system maximum number of record/field pairs has been exceeded"},
    {-2044, "The subscriber maximum number of record/field pairs has been exceeded"},
    {-2045, "The subscription name exists"},
    {-2046, "The length of subscription name exceeds the limit"},
    {-2047, "The subscription name is not found and cannot reconnect"},
    {-2048, "Failure due to an active process already belongs to the subscription name provided"},
    {-2049, "Failed to obtain a list of active processes"},
    {-2050, "Failed to open an active process"},
    {-2051, "Failed to get the name of active process"},
    {-2052, "An active process is using the subscription name"},
    {-2053, "The record/field id already exists in the subscription"},
    {-2054, "The subscription has already been reconnected"},
    {-2055, "Failed to retrieve saved subscriptions info from file"},
    {-2056, "Failed to open file to save subscription information"},
    {-2057, "Failed to save subscription information to file"},
    {-2058, "Subscription key does not match with Krel database key"},
    {-2059, "Subscription was invalidated"},
    {-2060, "The KRELSUBSCRIPTION shared memory already created by some other process"},
    {-2061, "Failed to convert to a float"},
    {-2062,
     "Clients with different bitness from the Krel server are not allowed to use "
     "subscription"},
};

// Checks the table's own shape first, then looks up each row twice: once with ample room and once
// with the smallest length that still holds the whole text.
TEST(LookupSubscriptionError, EveryCodeGivesItsExactMessage) {
  // The table itself: 0, then -2001 down to -2062, each once and in order.
  ASSERT_EQ(std::size(kMessageTable), 63u);
  for (size_t i = 0; i < std::size(kMessageTable); ++i) {
    // Row 1 must be -2001 and row 62 must be -2062, so a gap, a repeat or a swap of codes stops
    // the test at the first row out of place.
    ASSERT_EQ(kMessageTable[i].code, i == 0 ? 0 : -2000 - static_cast<int32_t>(i));
  }
  for (const MessageRow& row : kMessageTable) {
    const uint32_t length = static_cast<uint32_t>(std::strlen(row.message));
    char buffer[1024];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(LookupSubscriptionError(row.code, buffer, sizeof buffer), length) << row.code;
    EXPECT_STREQ(buffer, row.message) << row.code;
    // Just room for the text and its terminator: the text whole, nothing
    // written past it.
    std::memset(buffer, 'x', sizeof buffer);
    // For "No error" this passes 9 and expects 8. A cutting rule that was one too strict would
    // drop the last letter here, though the roomy call above would still pass.
    EXPECT_EQ(LookupSubscriptionError(row.code, buffer, length + 1), length) << row.code;
    EXPECT_STREQ(buffer, row.message) << row.code;
    EXPECT_EQ(buffer[length + 1], 'x') << row.code;
  }
}

// A zero length or a null buffer gives 0. Code -2034 has a message, so the 0 can't come from an
// empty text.
TEST(LookupSubscriptionError, ZeroLengthWritesNothing) {
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(LookupSubscriptionError(-2034, buffer, 0), 0u);
  // The four bytes have no terminator, so they are compared as raw memory, not as a string.
  EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
  EXPECT_EQ(LookupSubscriptionError(-2034, nullptr, 10), 0u);
}

TEST(ResultCodes, EveryLibraryCodeHasOneDistinctMessage) {
  for (int32_t code = -2062; code <= -2001; ++code) {
    const char* message = krel::ResultCodeMessage(code);
    // Must stop the test on null, since strlen below would read through the pointer.
    ASSERT_NE(message, nullptr) << code;
    // The hexadecimal form of a negative code, such as 0xFFFFF7CC, is exactly 10 characters, so a
    // longer text can't be that fallback.
    EXPECT_GT(std::strlen(message), 10u) << code;
    // Starting at code + 1 compares each pair once; for -2001 the loop is empty. A null for the
    // other code counts as different here and is caught when the outer loop reaches it.
    for (int32_t other = code + 1; other <= -2001; ++other) {
      EXPECT_STRNE(message, krel::ResultCodeMessage(other)) << code << " and " << other;
    }
  }
  EXPECT_STREQ(krel::ResultCodeMessage(0), "No error");
  // -2000 and -2063 lie just outside the two ends of the range, so a bound that is off by one
  // shows here.
  EXPECT_EQ(krel::ResultCodeMessage(-2000), nullptr);
  EXPECT_EQ(krel::ResultCodeMessage(-2063), nullptr);
  EXPECT_EQ(krel::ResultCodeMessage(1), nullptr);
}

// Ties names to numbers through the text: messages are distinct, so a constant moved to a
// neighbouring code would bring up another message. Only the constants listed here are covered.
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
