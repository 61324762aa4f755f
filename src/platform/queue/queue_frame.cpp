// The frame check: 8 bytes at a time through a multiply-xorshift mix.
//
// A record of the cache is 33 to 637 bytes; byte-wise hashes cost a
// multiply per byte on the append path, this one one per 8 bytes.
//
// The value is part of the file format: every step below computes exactly
//   h = Mix(seed, length); h = Mix(h, word) for each word; h = Mix(h, 0),
//   Mix(h, w) = x ^ (x >> 29) with x = (h ^ w) * kMultiplier,
// only in another order. Each step waits for the one before, so its
// latency is the cost: carried as the product x, a step takes the next
// word in while the shift is made, (x ^ w) ^ (x >> 29), and reaches the
// multiply one operation sooner than Mix written out does.
#include "platform/queue/queue_frame.h"

#include <cstring>

namespace krel::platform {
namespace {

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kSeed = 0x5851F42D4C957F2Dull;

// The next product from product `x` and word `w`: Mix(x ^ (x >> 29), w)
// before its own shift.
inline uint64_t Step(uint64_t x, uint64_t w) {
  uint64_t taken_in = x ^ w;
  // An empty barrier: without it the compiler regroups the three values as
  // ((x >> 29) ^ w) ^ x, which puts the step's operations in a row again
  // (a fifth slower over a 637-byte record).
  asm("" : "+r"(taken_in));
  return (taken_in ^ (x >> 29)) * kMultiplier;
}

inline uint64_t Load64(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

inline uint64_t Load32(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, 4);
  return word;
}

// The last `left` (1..7) bytes as a little-endian word, zeros above, read
// without going past them: two loads that may overlap for 4 to 7 bytes,
// three single bytes for 1 to 3 (the same byte more than once when fewer).
inline uint64_t LoadTail(const uint8_t* bytes, uint32_t left) {
  if (left >= 4) {
    return Load32(bytes) | (Load32(bytes + left - 4) << (8 * (left - 4)));
  }
  const uint32_t middle = left / 2;
  return uint64_t{bytes[0]} | (uint64_t{bytes[middle]} << (8 * middle)) |
         (uint64_t{bytes[left - 1]} << (8 * (left - 1)));
}

}  // namespace

uint32_t FrameCheck(const void* data, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The length is mixed in first, so a frame cut short or lengthened with
  // zero bytes does not keep its check.
  uint64_t x = (kSeed ^ length) * kMultiplier;
  uint32_t left = length;
  while (left >= 8) {
    x = Step(x, Load64(bytes));
    bytes += 8;
    left -= 8;
  }
  if (left > 0) x = Step(x, LoadTail(bytes, left) ^ (static_cast<uint64_t>(left) << 56));
  x = Step(x, 0);
  const uint64_t h = x ^ (x >> 29);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace krel::platform
