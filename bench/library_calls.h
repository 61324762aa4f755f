// What the benchmarks hand the library and take from it outside their
// timing: the 32-bit value block they report, and collects whose pairs
// they only drop.
#pragma once

#include <cstdint>

#include "KrelSubAPI.h"

namespace krel::bench {

// The value block of data type -19 (32-bit integer with quality).
struct LongValue {
  int32_t value;
  int16_t aux_word;
  int16_t quality;
  _XUSTS aux_stamp;
};

// Collects the changed pairs of `handle` and gives the arrays back unread,
// so that the next collect starts from no pending marks.
inline void DropChangedFields(int32_t handle) {
  _IDANDFT* pairs = nullptr;
  int16_t* codes = nullptr;
  int32_t count = 0;
  X_GetChangedFields(handle, &pairs, &count, &codes);
  if (count > 0) {
    X_FreeDataBuffer(handle, pairs);
    X_FreeDataBuffer(handle, codes);
  }
}

}  // namespace krel::bench
