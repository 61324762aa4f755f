#include "cache/region_queue.h"

#include <cstring>

namespace krel {

uint32_t SetupRegionQueue(KrelSubscriptionCache& cache, const char* queueName,
                          const KrelSubscriptionHeader& header) {
  // The header lives in shared memory: copy the folder with a terminator of
  // our own rather than trust the one in the region.
  char folder[kCachedLocationSize];
  std::memcpy(folder, header.CachedLocation, sizeof folder);
  folder[sizeof folder - 1] = '\0';
  return cache.SetupQueue(queueName, folder, static_cast<int32_t>(header.CachedFileSize * 1024u),
                          header.StopQueuingFileSize, kCacheRecordSize);
}

}  // namespace krel
