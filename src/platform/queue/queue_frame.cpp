// The frame check: 8 bytes at a time through a multiply-xorshift mix.
//
// A record of the cache is 33 to 637 bytes; byte-wise hashes cost a
// multiply per byte on the append path, this one one per 8 bytes.
#include "platform/queue/queue_frame.h"

#include <cstring>

namespace krel::platform {
namespace {

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

inline uint64_t Mix(uint64_t h, uint64_t word) {
  h ^= word;
  h *= kMultiplier;
  return h ^ (h >> 29);
}

}  // namespace

uint32_t FrameCheck(const void* data, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The length is mixed in first, so a frame cut short or lengthened with
  // zero bytes does not keep its check.
  uint64_t h = Mix(0x5851F42D4C957F2Dull, length);
  uint32_t left = length;
  while (left >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    h = Mix(h, word);
    bytes += 8;
    left -= 8;
  }
  if (left > 0) {
    uint64_t word = 0;
    std::memcpy(&word, bytes, left);
    h = Mix(h, word ^ (static_cast<uint64_t>(left) << 56));
  }
  h = Mix(h, 0);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace krel::platform
