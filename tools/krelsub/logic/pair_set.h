// A set of pair positions 0 .. size - 1 as a bitmap, with a hex text form
// that a subscriber process sends to the server over a pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krelsub::demo {

class PairSet {
 public:
  explicit PairSet(int32_t size = 0);

  int32_t size() const { return size_; }
  // index must be in 0 .. size - 1.
  void Insert(int32_t index);
  bool Contains(int32_t index) const;
  int32_t Count() const;

  // One hex digit per four positions, position 0 in the lowest bit of the
  // first digit; always (size + 3) / 4 digits.
  std::string ToHex() const;
  // The set of `size` positions that `hex` describes; nothing when the text
  // has the wrong length, a character that is not a hex digit, or a bit
  // beyond size.
  static std::optional<PairSet> FromHex(std::string_view hex, int32_t size);

 private:
  int32_t size_;
  std::vector<uint64_t> words_;
};

// How a reported set differs from the expected one.
struct SetDifference {
  // Expected but not reported.
  int32_t missed = 0;
  // Reported but not expected.
  int32_t extra = 0;
  // The first position of each kind, -1 when there is none.
  int32_t first_missed = -1;
  int32_t first_extra = -1;
};
// Both sets must have the same size.
SetDifference Compare(const PairSet& expected, const PairSet& reported);

}  // namespace krelsub::demo
