// The size of the region a set-up would make, worked out before asking the
// library, so that limits that cannot fit are refused with the reason
// instead of the segment's failure.
//
// The public header gives no size function, so the tool follows the
// region's layout: a 336-byte header, the record table of 2,097,152 8-byte
// entries, a subscriber bitmap of S/32 + 1 words, S subscriber slots of 216
// bytes, a field bitmap of S*P/32 + 1 words and S*P field slots of 28
// bytes. tests/krelsub_tool_test.cpp holds this against the library's own
// geometry.
#pragma once

#include <cstdint>
#include <string>

namespace krelsub {

// The region's size in bytes for S subscribers of P pairs, in 64 bits.
uint64_t RegionBytes(uint32_t subscribers, uint32_t pairs);
// Whether the segment for that region (rounded up to whole pages, plus the
// two pages the segment adds) can be addressed with 32-bit offsets, as
// every link inside the region is.
bool RegionAddressable(uint32_t subscribers, uint32_t pairs, uint32_t page_size);
// Empty when the region for S x P can be made; else why not, with its size.
// Shared memory is taken page by page as slots are used, so a region
// larger than what is free now may still serve; that is not checked.
std::string RegionFitProblem(uint32_t subscribers, uint32_t pairs, uint32_t page_size);
// Bytes as a person reads them: "19.6 MB", "4.29 GB" (powers of 1000).
std::string ByteSize(uint64_t bytes);

}  // namespace krelsub
