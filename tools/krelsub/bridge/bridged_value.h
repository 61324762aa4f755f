// One value on its way from the library's queue to the broker: what
// X_GetCachedValue gave for it, kept as the library's bytes so that the
// journal stores it and the payload builder reads it without a second form.
#pragma once

#include <cstdint>
#include <string>

#include "KrelSubAPI.h"

namespace krelsub::bridge {

// The library's cache types (X_GetCachedValue's cacheType).
enum CacheType : int16_t {
  kCacheInt16 = 1,
  kCacheInt32 = 2,
  kCacheReal32 = 3,
  kCacheReal64 = 4,
  kCacheStamp = 5,
  kCacheText = 6,
};

struct BridgedValue {
  int32_t record = 0;
  int32_t field = 0;
  // 1 to 6, as above.
  int16_t cache_type = 0;
  int16_t quality = 0;
  // The value's own time stamp, as the server reported it.
  _XUSTS stamp{0, 0};
  // The value buffer's bytes: 2, 4, 4, 8 or 8 (an _XUSTS) for types 1 to 5,
  // the text without its terminating zero for type 6.
  std::string bytes;

  bool operator==(const BridgedValue& o) const {
    return record == o.record && field == o.field && cache_type == o.cache_type &&
           quality == o.quality && stamp.Seconds == o.stamp.Seconds &&
           stamp.Microseconds == o.stamp.Microseconds && bytes == o.bytes;
  }
};

// Milliseconds since 1970 of a library time stamp; a stamp of 0 or fewer
// seconds (no time) gives 0.
inline uint64_t StampMillis(_XUSTS stamp) {
  if (stamp.Seconds <= 0) return 0;
  return static_cast<uint64_t>(stamp.Seconds) * 1000 +
         static_cast<uint64_t>(stamp.Microseconds < 0 ? 0 : stamp.Microseconds) / 1000;
}

// The metric alias of a pair: the record id (21 bits, 0 to 2,097,151) above
// the field tag's 32 bits. It needs no table, stays the same across births
// and restarts, and stays below 2^53, so consumers that keep numbers as
// doubles read it exactly.
inline uint64_t PairAlias(int32_t record, int32_t field) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(record)) << 32) |
         static_cast<uint32_t>(field);
}

}  // namespace krelsub::bridge
