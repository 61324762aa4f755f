#include "cache/region_queue.h"

#include <cstdint>
#include <cstring>

namespace krel {

uint32_t SetupRegionQueue(KrelSubscriptionCache& cache, const char* queueName,
                          const KrelSubscriptionHeader& header, const char* ownFolder) {
  // The header lives in shared memory: copy the folder with a terminator of
  // our own rather than trust the one in the region.
  char folder[kCachedLocationSize];
  std::memcpy(folder, ownFolder != nullptr ? ownFolder : header.CachedLocation, sizeof folder);
  folder[sizeof folder - 1] = '\0';
  // In 64 bits: a size the header should never hold (set-up refuses it)
  // is handed on as -1, which every open refuses, rather than wrapped into
  // a small ring.
  const uint64_t bytes = static_cast<uint64_t>(header.CachedFileSize) * 1024u;
  const int32_t file_size = bytes <= INT32_MAX ? static_cast<int32_t>(bytes) : -1;
  return cache.SetupQueue(queueName, folder, file_size, header.StopQueuingFileSize,
                          kCacheRecordSize);
}

}  // namespace krel
