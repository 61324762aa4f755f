/*
 * Drives the subscription API through its exported calls and turns its out-parameters into
 * vectors, small structs and strings that tests can compare. SetUp has to come first; SubscribeTo
 * then notes each handle it opens in one list for the process, and TearDown ends those handles
 * before it ends the API. ReportChange and SendLong feed data in on the server's side, while
 * Changed and ReadCached copy results out of API buffers on the subscriber's side. The
 * LastReadTime helpers go past the API and touch the slot's bytes directly.
 */
#include "support/subscription_fixture.h"

#include <cstddef>
#include <cstring>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "manager/KrelSubscriberMgr.h"

namespace krel::test {
namespace {

// Handles SubscribeTo opened in this process, ended after each test so
// that nothing the subscriptions hold outlives the test's IPC prefix.
std::vector<int32_t>& OpenHandles() {
  static std::vector<int32_t> handles;
  return handles;
}

}  // namespace

void ServerFixture::SetUp() {
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown.
  ASSERT_EQ(X_SetupSubscriptionAPI(subscribers_, pairs_, 30, 1024, cache_dir_.path().c_str()), 0);
}

void ServerFixture::TearDown() {
  for (int32_t handle : OpenHandles()) X_Unsubscribe(handle);
  // The list outlives the fixture object, so without this the next test would end handle numbers
  // that are no longer its own.
  OpenHandles().clear();
  // Has to happen while prefix_ still exists: its destructor runs after TearDown and fails the
  // test for anything left in /dev/shm.
  X_EndSubscriptionAPI();
}

int32_t SubscribeTo(const char* name, const std::vector<Pair>& pairs,
                    const std::vector<int16_t>& masks, int32_t timeout, int32_t cache) {
  std::vector<_IDANDFT> ids;
  for (const Pair& p : pairs) ids.push_back(_IDANDFT{p.first, p.second});
  std::vector<int16_t> qualities = masks;
  // Brings the masks to the length of the pairs: one mask m for three pairs becomes {m, 0, 0}, and
  // surplus masks are dropped.
  qualities.resize(ids.size(), 0);
  std::vector<int32_t> results(ids.size(), 0);
  int32_t handle = 0;
  const int32_t result =
      X_Subscribe(ids.data(), static_cast<int32_t>(ids.size()), 0, qualities.data(), cache,
                  results.data(), name, timeout, &handle);
  // Codes 5 and -5 both come back as -5, so the sign alone tells a failure from a handle.
  if (result != 0) return result > 0 ? -result : result;
  OpenHandles().push_back(handle);
  // A subscription can succeed as a whole and still carry a code per pair. The handle is already
  // listed, so TearDown ends it even when a pair fails here.
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], 0) << "pair " << i << " of " << name;
  }
  return handle;
}

int32_t SubscribeTo(const char* name, std::initializer_list<Pair> pairs,
                    std::initializer_list<int16_t> masks, int32_t timeout, int32_t cache) {
  // The explicit vectors pick the other overload; passing the lists on as they are would call this
  // one again without end.
  return SubscribeTo(name, std::vector<Pair>(pairs), std::vector<int16_t>(masks), timeout,
                     cache);
}

void ReportChange(int32_t record, int32_t field) {
  uint8_t value[24] = {};  // quality word 0 at byte 6
  ASSERT_EQ(X_ProcessSubscriptionData(_IDANDFT{record, field}, -19, value, _XUSTS{1000, 0}), 0);
}

std::vector<Pair> Changed(int32_t handle) {
  _IDANDFT* pairs = nullptr;
  int16_t* codes = nullptr;
  int32_t count = 0;
  std::vector<Pair> out;
  const int32_t result = X_GetChangedFields(handle, &pairs, &count, &codes);
  EXPECT_EQ(result, 0);
  if (result != 0 || count == 0) return out;
  // Copied before the buffers are given back, since the array must not be read after that.
  for (int32_t i = 0; i < count; ++i) out.emplace_back(pairs[i].RecordId, pairs[i].FieldTag);
  EXPECT_EQ(X_FreeDataBuffer(handle, pairs), 0);
  EXPECT_EQ(X_FreeDataBuffer(handle, codes), 0);
  return out;
}

void SendLong(int32_t record, int32_t field, int32_t value) {
  // The value also serves as the stamp's microseconds, so different values get different stamps
  // within the same second.
  LongValue block{value, 0, 0, _XUSTS{1, 0}};
  ASSERT_EQ(X_ProcessSubscriptionData(_IDANDFT{record, field}, -19, &block,
                                      _XUSTS{1700000000, value}),
            0);
}

CachedRead ReadCached(int32_t handle) {
  CachedRead read;
  _XUSTS stamp{}, aux_stamp{};
  int16_t type = 0, size = 0, aux_word = 0, quality = 0;
  void* value = nullptr;
  read.result = X_GetCachedValue(handle, &read.record, &read.field, &stamp, &type, &value, &size,
                                 nullptr, &aux_word, &quality, &aux_stamp);
  if (read.result == 0 && value != nullptr) {
    // Type and size are not looked at, so the queued value must be at least four bytes long.
    std::memcpy(&read.value, value, sizeof read.value);
    read.result = X_FreeDataBuffer(handle, value);
  }
  return read;
}

std::string DrainValues(int32_t handle) {
  std::string out;
  for (CachedRead read = ReadCached(handle); read.result != kNoCachedData;
       read = ReadCached(handle)) {
    // Any other code ends the loop and drops the values read so far, so a lasting error cannot
    // keep it spinning.
    if (read.result != 0) return "error " + std::to_string(read.result);
    if (!out.empty()) out += ' ';
    out += std::to_string(read.value);
  }
  return out.empty() ? "none" : out;
}

std::vector<Pair> ParsePairs(const std::vector<std::string>& args, size_t first) {
  std::vector<Pair> pairs;
  for (size_t i = first; i < args.size(); ++i) {
    const size_t colon = args[i].find(':');
    pairs.emplace_back(std::stoi(args[i].substr(0, colon)), std::stoi(args[i].substr(colon + 1)));
  }
  return pairs;
}

std::string FormatPairs(const std::vector<Pair>& pairs) {
  std::string out;
  for (const Pair& p : pairs) {
    if (!out.empty()) out += ' ';
    out += std::to_string(p.first) + ":" + std::to_string(p.second);
  }
  return out.empty() ? "none" : out;
}

namespace {

// Where the slot of `handle` keeps its LastReadTime, or nullptr.
uint8_t* LastReadTimeBytes(int32_t handle) {
  // Handles count from 1 and slots from 0: handle 1 owns slot 0.
  KrelSubscriberStruct* slot = TheManager().Region().SubscriberSlot(handle - 1);
  if (slot == nullptr) {
    ADD_FAILURE() << "no slot for handle " << handle;
    return nullptr;
  }
  return reinterpret_cast<uint8_t*>(slot) + offsetof(KrelSubscriberStruct, LastReadTime);
}

}  // namespace

double LastReadTimeOf(int32_t handle) {
  double value = 0.0;
  // Without a slot the failure is already recorded and 0.0 is returned.
  if (const uint8_t* bytes = LastReadTimeBytes(handle)) std::memcpy(&value, bytes, sizeof value);
  return value;
}

void SetLastReadTime(int32_t handle, double value) {
  if (uint8_t* bytes = LastReadTimeBytes(handle)) std::memcpy(bytes, &value, sizeof value);
}

}  // namespace krel::test
