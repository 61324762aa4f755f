// The cached record's decoder on its own, for what the cache's tests cannot
// hand it through a queue (which never delivers an empty record).
#include <gtest/gtest.h>

#include <cstdint>

#include "cache/cache_record.h"

namespace krel {
namespace {

// Found by fuzzing: an empty record was read at its first byte anyway,
// past the bytes received (and through a null pointer when there were
// none), and that byte reported as the type.
TEST(CacheRecordDecode, AnEmptyRecordIsRefusedWithoutReadingIt) {
  const uint8_t stale[1] = {kCacheTypeText};
  const struct {
    const char* what;
    const uint8_t* record;
  } cases[] = {
      {"a byte beyond the zero received", stale},
      {"no buffer at all", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int16_t type = -1;
    DecodedRecord decoded{};
    decoded.recordId = 77;
    EXPECT_EQ(DecodeCacheRecord(c.record, 0, &type, &decoded), kUnrecognizedCachedType);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(decoded.recordId, 77) << "a refused record leaves the output alone";
  }
}

}  // namespace
}  // namespace krel
