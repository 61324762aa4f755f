// Checks that each pair's cached values arrive as 1, 2, 3, ...: the server
// sends a per-pair counter, so a lost value shows as a gap, a value read
// twice or out of order as a step back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krelsub::demo {

class ValueSequenceCheck {
 public:
  enum class Step { kNext, kGap, kRepeat };

  explicit ValueSequenceCheck(int32_t pairs);

  // Takes the value read for the pair at `index` (0 .. pairs - 1). The
  // sequence goes on from the value read, whatever it was, so one fault
  // counts once.
  Step Accept(int32_t index, int64_t value);

  int64_t last(int32_t index) const { return last_[static_cast<size_t>(index)]; }
  const std::vector<int64_t>& lasts() const { return last_; }
  int64_t gaps() const { return gaps_; }
  int64_t repeats() const { return repeats_; }

 private:
  std::vector<int64_t> last_;
  int64_t gaps_ = 0;
  int64_t repeats_ = 0;
};

}  // namespace krelsub::demo
