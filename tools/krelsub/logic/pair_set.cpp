/*
 * Keeps one bit per position in 64-bit words and converts the bitmap to hex digits and back,
 * lowest positions first. Insert and Contains do not check the index, so FromHex tests each
 * position before it inserts it, and Compare relies on both sets having the same size.
 */
#include "logic/pair_set.h"

#include <bit>

namespace krelsub::demo {

// A negative size becomes 0, and the words are rounded up: 65 positions take 2. size_ has to be
// set first, because words_ is sized from it.
PairSet::PairSet(int32_t size)
    : size_(size < 0 ? 0 : size), words_(static_cast<size_t>((size_ + 63) / 64), 0) {}

void PairSet::Insert(int32_t index) {
  words_[static_cast<size_t>(index) / 64] |= uint64_t{1} << (index % 64);
}

bool PairSet::Contains(int32_t index) const {
  return (words_[static_cast<size_t>(index) / 64] >> (index % 64) & 1) != 0;
}

int32_t PairSet::Count() const {
  int32_t count = 0;
  for (uint64_t w : words_) count += std::popcount(w);
  return count;
}

std::string PairSet::ToHex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  const int32_t digits = (size_ + 3) / 4;
  text.reserve(static_cast<size_t>(digits));
  for (int32_t d = 0; d < digits; ++d) {
    const int32_t bit = d * 4;
    // 64 is a multiple of 4, so a digit never straddles two words. Positions 0 and 5 in a set of 6
    // give "12": bit 0 of the first digit, bit 1 of the second.
    text.push_back(kDigits[(words_[static_cast<size_t>(bit) / 64] >> (bit % 64)) & 0xF]);
  }
  return text;
}

std::optional<PairSet> PairSet::FromHex(std::string_view hex, int32_t size) {
  if (size < 0 || hex.size() != static_cast<size_t>((size + 3) / 4)) return std::nullopt;
  PairSet set(size);
  for (size_t d = 0; d < hex.size(); ++d) {
    const char c = hex[d];
    uint64_t nibble = 0;
    if (c >= '0' && c <= '9') {
      nibble = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      nibble = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      nibble = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    for (int b = 0; b < 4; ++b) {
      if ((nibble >> b & 1) == 0) continue;
      const auto index = static_cast<int32_t>(d * 4 + static_cast<size_t>(b));
      // The last digit can have bits to spare: 6 positions take two digits, and the upper two bits
      // of the second would be positions 6 and 7.
      if (index >= size) return std::nullopt;
      set.Insert(index);
    }
  }
  return set;
}

SetDifference Compare(const PairSet& expected, const PairSet& reported) {
  SetDifference diff;
  for (int32_t i = 0; i < expected.size(); ++i) {
    const bool want = expected.Contains(i);
    const bool got = reported.Contains(i);
    if (want && !got) {
      // The count is still 0 only at the first miss, so later ones leave first_missed alone.
      if (diff.missed++ == 0) diff.first_missed = i;
    } else if (got && !want) {
      if (diff.extra++ == 0) diff.first_extra = i;
    }
  }
  return diff;
}

}  // namespace krelsub::demo
