// Shared pieces of the subscription tests: a server region per test and
// short forms of subscribe, report, collect and cached reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "KrelSubAPI.h"
#include "support/test_env.h"

namespace krel::test {

// (record id, field tag)
using Pair = std::pair<int32_t, int32_t>;

// Sets up a region of kSubscribers x kPairs (or the limits a derived
// fixture names) with a private IPC prefix and cache folder; ends it after
// the test.
class ServerFixture : public ::testing::Test {
 public:
  static constexpr uint32_t kSubscribers = 4;
  static constexpr uint32_t kPairs = 8;

 protected:
  ServerFixture() = default;
  ServerFixture(uint32_t subscribers, uint32_t pairs) : subscribers_(subscribers), pairs_(pairs) {}
  void SetUp() override;
  void TearDown() override;
  const std::string& cache_dir() const { return cache_dir_.path(); }

 private:
  uint32_t subscribers_ = kSubscribers;
  uint32_t pairs_ = kPairs;
  ScopedIpcPrefix prefix_;
  ScopedTempDir cache_dir_;
};

// Subscribes `name` to `pairs` (masks default to 0); returns the handle, or
// the failing code (never positive then).
int32_t SubscribeTo(const char* name, std::initializer_list<Pair> pairs,
                    std::initializer_list<int16_t> masks = {}, int32_t timeout = 0,
                    int32_t cache = 0);
int32_t SubscribeTo(const char* name, const std::vector<Pair>& pairs,
                    const std::vector<int16_t>& masks, int32_t timeout, int32_t cache);
// Reports a change of the pair with a quality-0 value of type -19.
void ReportChange(int32_t record, int32_t field);
// Collects the changed pairs of `handle` and gives both arrays back.
std::vector<Pair> Changed(int32_t handle);

// A 32-bit integer value block (data type -19): value, AuxWord, quality,
// AuxStamp.
struct LongValue {
  int32_t value;
  int16_t aux_word;
  int16_t quality;
  _XUSTS aux_stamp;
};
static_assert(sizeof(LongValue) == 16);

// Reports a change of (record, field) with a 32-bit integer value (data
// type -19, quality 0) and the time stamp {1700000000, value}, which
// caching subscribers queue.
void SendLong(int32_t record, int32_t field, int32_t value);

// One cached read: its result and, when it gave a value, the value's pair
// and 32-bit content. The value's buffer is given back at once; when that
// give-back is what learns of a sweep, its result is the read's.
struct CachedRead {
  int32_t result = 0;
  int32_t record = 0, field = 0, value = 0;
};
CachedRead ReadCached(int32_t handle);
// Reads queued values of `handle` until the queue is empty: "v1 v2 ...",
// "none", or "error N" for any other result.
std::string DrainValues(int32_t handle);

// Parses "R:F" arguments from args[first] on.
std::vector<Pair> ParsePairs(const std::vector<std::string>& args, size_t first);
// "R:F R:F ...", or "none".
std::string FormatPairs(const std::vector<Pair>& pairs);

// The LastReadTime of the slot of `handle` in this process's region, copied
// out: the slot is packed to 4 bytes, so the double may be misaligned and
// must not be bound to a reference.
double LastReadTimeOf(int32_t handle);
// Writes `value` into that slot's LastReadTime, as an old stamp to watch.
void SetLastReadTime(int32_t handle, double value);

}  // namespace krel::test
