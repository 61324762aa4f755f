// The value block the demo server reports with data type -19, a 32-bit
// integer with a quality word, and what it puts into the words that travel
// with the value unchanged, so the caching subscriber can check that they
// arrive as sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KrelSubAPI.h"

namespace krelsub::demo {

inline constexpr int16_t kDemoDataType = -19;
// The cache type that values of kDemoDataType come back as, and their size.
inline constexpr int16_t kDemoCacheType = 2;
inline constexpr int16_t kDemoValueSize = 4;

// 0: value; 4: AuxWord; 6: quality word; 8: AuxStamp. 16 bytes.
struct DemoValueBlock {
  int32_t value;
  int16_t aux_word;
  int16_t quality;
  _XUSTS aux_stamp;
};
static_assert(offsetof(DemoValueBlock, aux_word) == 4);
static_assert(offsetof(DemoValueBlock, quality) == 6);
static_assert(offsetof(DemoValueBlock, aux_stamp) == 8);
static_assert(sizeof(DemoValueBlock) == 16);

// AuxWord and AuxStamp derived from the value and the record, so that the
// reader can tell them from zeros or from another value's words.
inline int16_t DemoAuxWord(int32_t value) { return static_cast<int16_t>(value & 0x7FFF); }
inline _XUSTS DemoAuxStamp(int32_t value, int32_t record) { return _XUSTS{value, record}; }

inline DemoValueBlock MakeDemoValue(int32_t value, int32_t record, int16_t quality) {
  return DemoValueBlock{value, DemoAuxWord(value), quality, DemoAuxStamp(value, record)};
}

}  // namespace krelsub::demo
