// How one record is stored: an 8-byte frame header, then its bytes.
//
// | offset | size   | field  | meaning                                     |
// |--------|--------|--------|---------------------------------------------|
// | 0      | 4      | length | bytes of record, 1..max_record_size         |
// | 4      | 4      | check  | FrameCheck of the record bytes and length   |
// | 8      | length | record | the bytes given to Send                     |
//
// The same frame is used in the ring (where it may wrap around the ring's
// end, header included) and in the overflow file. Frames follow each other
// with no padding. The check is not what makes a crash safe (publication
// after writing does that); it catches what a crash of the whole system
// can leave when the control file reached the disk and the data did not,
// and files damaged from outside. It is a fast mixing hash, not a CRC: it
// needs to notice stale or foreign bytes, not to correct anything.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krel::platform {

struct FrameHeader {
  // bytes of record that follow
  uint32_t length;
  // FrameCheck(record, length)
  uint32_t check;
};

static_assert(sizeof(FrameHeader) == 8);
inline constexpr size_t kFrameHeaderSize = sizeof(FrameHeader);

// The check of `length` bytes at `data`.
uint32_t FrameCheck(const void* data, uint32_t length);

}  // namespace krel::platform
