// Laying out a new, zero-filled region, and the default cache folder.
#pragma once

#include <cstdint>

#include "region/region_layout.h"

namespace krel {

// The values set-up writes into a new region's header.
struct RegionSettings {
  uint32_t max_subscribers;          // S
  uint32_t max_record_field_pairs;   // P
  uint32_t timeout;                  // default subscriber time-out, minutes
  uint32_t total_reserved_mem;       // the region's size
  uint32_t cached_file_size;         // per-queue limit, 1024-byte units
  const char* cached_location;       // cache folder; null or "" for the default
  uint32_t stop_queuing_file_size;   // stop limit, 1024-byte units
};

// Lays out an empty region at `base`, which holds at least the region's
// size in zero bytes. Version is written last, with release order, so a
// process that reads Version 2 with acquire order sees the whole layout.
// REQUIRES: the geometry fits in 32 bits; a non-empty cached_location is
// shorter than 260 bytes.
void LayOutRegion(uint8_t* base, const RegionSettings& settings);

// The Version word of a region, read with acquire order: 0 while the
// region is still being laid out.
int32_t LoadRegionVersion(const uint8_t* base);

// Writes the default cache folder into dst (260 bytes): the value of
// "TALVEN_GROUP_FOLDER_NAME" followed by "/Subscriptions/Cache", or the
// suffix alone when the variable is not set. Returns false, with dst empty,
// when that does not fit in 260 bytes or the variable is longer than 1023
// characters.
bool DefaultCacheFolder(char* dst);

}  // namespace krel
