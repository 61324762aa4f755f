// The statistics records: each field from its header field, in the
// records' own order, the text bounded to its 260 bytes, and nothing
// written past the record given.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace krel {
namespace {

using test::ScopedIpcPrefix;
using test::ScopedTempDir;

// A record in a buffer with room after it, all bytes set to a filler, so
// that the test sees what a call wrote and whether it wrote past the end.
constexpr uint8_t kFiller = 0xCD;
constexpr size_t kRoom = sizeof(tagKrelSubscriptionInfoV2) + 64;

template <typename Info>
struct Guarded {
  alignas(Info) uint8_t bytes[kRoom];
  Guarded() { std::memset(bytes, kFiller, sizeof bytes); }
  Info* info() { return reinterpret_cast<Info*>(bytes); }
  bool UntouchedAfter(size_t offset) const {
    for (size_t i = offset; i < kRoom; ++i) {
      if (bytes[i] != kFiller) return false;
    }
    return true;
  }
};

class SubscriptionInfo : public ::testing::Test {
 protected:
  void TearDown() override { X_EndSubscriptionAPI(); }
  ScopedIpcPrefix prefix_;
  ScopedTempDir cache_;
};

// Distinct values everywhere, so that a field taken from the wrong header
// field, or two fields swapped (Timeout comes before CachedFileSize in the
// records, after it in the header), shows.
TEST_F(SubscriptionInfo, EveryFieldComesFromItsHeaderFieldInTheRecordsOrder) {
  ASSERT_EQ(X_SetupSubscriptionAPIV2(6, 5, 45, 2048, cache_.path().c_str(), 4096), 0);
  const int32_t a = test::SubscribeTo("stats-a", {{1, 1}, {1, 2}});
  const int32_t b = test::SubscribeTo("stats-b", {{2, 1}});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const uint32_t size = TheManager().ComputeSharedMemorySize(6, 5);
  struct Field {
    const char* name;
    size_t offset;
    uint32_t value;
  };
  const Field fields[] = {
      {"TotalSubscribers", 0, 2},  {"MaxSubscribers", 4, 6},   {"TotalRecordFieldPairs", 8, 3},
      {"MaxRecordFieldPairs", 12, 5}, {"TotalReservedMem", 16, size}, {"Timeout", 20, 45},
      {"CachedFileSize", 24, 2048},
  };
  Guarded<tagKrelSubscriptionInfo> v1;
  Guarded<tagKrelSubscriptionInfoV2> v2;
  ASSERT_EQ(X_GetSubscriptionInfo(v1.info()), 0);
  ASSERT_EQ(X_GetSubscriptionInfoV2(v2.info()), 0);
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    uint32_t got = 0;
    std::memcpy(&got, v1.bytes + f.offset, sizeof got);
    EXPECT_EQ(got, f.value) << "record";
    std::memcpy(&got, v2.bytes + f.offset, sizeof got);
    EXPECT_EQ(got, f.value) << "V2 record";
  }
  EXPECT_STREQ(v1.info()->CachedLocation, cache_.path().c_str());
  EXPECT_STREQ(v2.info()->CachedLocation, cache_.path().c_str());
  EXPECT_EQ(v2.info()->StopQueuingFileSize, 4096u);
  // The short record ends at 288: the V2 field is not written into it.
  EXPECT_TRUE(v1.UntouchedAfter(sizeof(tagKrelSubscriptionInfo)));
  EXPECT_TRUE(v2.UntouchedAfter(sizeof(tagKrelSubscriptionInfoV2)));
  // The counts follow the region.
  X_Unsubscribe(a);
  ASSERT_EQ(X_GetSubscriptionInfo(v1.info()), 0);
  EXPECT_EQ(v1.info()->TotalSubscribers, 1u);
  EXPECT_EQ(v1.info()->TotalRecordFieldPairs, 1u);
  X_Unsubscribe(b);
}

TEST_F(SubscriptionInfo, ANullRecordIsAnInvalidArgument) {
  ASSERT_EQ(X_SetupSubscriptionAPI(2, 2, 30, 1024, cache_.path().c_str()), 0);
  EXPECT_EQ(X_GetSubscriptionInfo(nullptr), kE_INVALIDARG);
  EXPECT_EQ(X_GetSubscriptionInfoV2(nullptr), kE_INVALIDARG);
  EXPECT_EQ(static_cast<uint32_t>(kE_INVALIDARG), 0x80070057u);
}

// The longest folder set-up takes fills the text field whole, terminator
// included; a header text without a terminator (the header is shared
// memory any process may write) is cut at 259 characters, never read or
// written past its field.
TEST_F(SubscriptionInfo, TheFolderTextFillsItsFieldAtMostAndIsAlwaysTerminated) {
  std::string longest = cache_.path() + "/";
  longest += std::string(259 - longest.size(), 'L');
  ASSERT_EQ(longest.size(), 259u);
  ASSERT_EQ(X_SetupSubscriptionAPI(2, 2, 30, 1024, longest.c_str()), 0);
  Guarded<tagKrelSubscriptionInfoV2> info;
  ASSERT_EQ(X_GetSubscriptionInfoV2(info.info()), 0);
  EXPECT_EQ(std::string(info.info()->CachedLocation), longest);
  EXPECT_EQ(info.info()->CachedLocation[259], '\0');

  KrelSubscriptionHeader* header = TheManager().Header();
  {
    RegionLock lock;
    ASSERT_TRUE(lock.held());
    std::memset(header->CachedLocation, 'U', sizeof header->CachedLocation);
  }
  Guarded<tagKrelSubscriptionInfo> v1;
  Guarded<tagKrelSubscriptionInfoV2> v2;
  ASSERT_EQ(X_GetSubscriptionInfo(v1.info()), 0);
  ASSERT_EQ(X_GetSubscriptionInfoV2(v2.info()), 0);
  const std::string cut(259, 'U');
  EXPECT_EQ(std::string(v1.info()->CachedLocation), cut);
  EXPECT_EQ(std::string(v2.info()->CachedLocation), cut);
  EXPECT_TRUE(v1.UntouchedAfter(sizeof(tagKrelSubscriptionInfo)));
  EXPECT_EQ(v2.info()->StopQueuingFileSize, kDefaultStopQueuingFileSize);
  std::memcpy(header->CachedLocation, longest.c_str(), longest.size() + 1);
}

}  // namespace
}  // namespace krel
