/*
 * Empties a caching subscription's queue one value at a time, copying each out, checking it and
 * freeing its buffer before the next call.
 */
#include "demo_cache_reader.h"

#include <cstring>

#include "KrelSubAPI.h"

namespace krelsub {

int32_t DrainCachedValues(int32_t handle, demo::CachedValueCheck* check) {
  for (;;) {
    demo::CachedValue v{};
    void* buffer = nullptr;
    const int32_t result =
        X_GetCachedValue(handle, &v.record, &v.field, &v.time_stamp, &v.cache_type, &buffer,
                         &v.size, nullptr, &v.aux_word, &v.quality, &v.aux_stamp);
    if (result == kNoCachedData) return 0;
    if (result != 0) return result;
    // A null buffer or another size leaves v.value zero, and the entry still reaches the check.
    if (buffer != nullptr && v.size == static_cast<int16_t>(sizeof v.value)) {
      std::memcpy(&v.value, buffer, sizeof v.value);
    }
    check->Take(v);
    if (const int32_t freed = X_FreeDataBuffer(handle, buffer); freed != 0) return freed;
  }
}

}  // namespace krelsub
