// Setting a subscription's cache up from the region's header.
//
// The server's cache object for a slot and the subscriber's own one must
// open the same queue with the same sizes, so both go through this.
#pragma once

#include <cstdint>

#include "cache/KrelSubscriptionCache.h"
#include "region/region_layout.h"

namespace krel {

// SetupQueue with queue name `queueName`, the header's CachedLocation as
// folder, CachedFileSize x 1024 bytes of ring, StopQueuingFileSize as stop
// limit and the cache record size. Returns SetupQueue's result.
// `ownFolder`, when not null, is the folder this process set the region up
// with, and is taken instead of the header's (which every user of the
// region may write); the two differ only when someone rewrote the header.
uint32_t SetupRegionQueue(KrelSubscriptionCache& cache, const char* queueName,
                          const KrelSubscriptionHeader& header,
                          const char* ownFolder = nullptr);

}  // namespace krel
