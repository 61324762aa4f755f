// A small region built from a fuzzer's input, for the targets that read a
// region of any content.
//
// The input gives the region's limits (1 to 8 subscribers of 1 to 8
// pairs), a flags byte, up to 16 record table entries (id, then the 8
// bytes of the entry), up to 4 header words when flag 1 is set, and then
// bytes laid over the bitmaps and slots from their start. The rest of the
// region is as set-up lays it out. The block is exactly the region's size,
// so a read past its end is a read past the allocation.
#pragma once

#include <cstdint>

#include "fuzz_input.h"
#include "region/region_geometry.h"

namespace krel::fuzz {

// The region of `in`; valid until the next call. The flags byte's other
// bits are the target's, in *flags.
RegionView BuildFuzzedRegion(FuzzInput& in, uint8_t* flags);

}  // namespace krel::fuzz
