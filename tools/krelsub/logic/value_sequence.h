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
  // Where each pair's sequence must begin: at 1, or, for a reader that
  // takes a queue over from one that read part of it, at any counter value
  // (1 or more); from the first value on it must go up by one either way.
  enum class Start { kAtOne, kAnywhere };

  explicit ValueSequenceCheck(int32_t pairs, Start start = Start::kAtOne);

  // Takes the value read for the pair at `index` (0 .. pairs - 1). The
  // sequence goes on from the value read, whatever it was, so one fault
  // counts once.
  Step Accept(int32_t index, int64_t value);

  int64_t last(int32_t index) const { return last_[static_cast<size_t>(index)]; }
  const std::vector<int64_t>& lasts() const { return last_; }
  // Per pair, the first value read (0: none yet).
  const std::vector<int64_t>& firsts() const { return first_; }
  int64_t gaps() const { return gaps_; }
  int64_t repeats() const { return repeats_; }

 private:
  Start start_;
  std::vector<int64_t> last_;
  std::vector<int64_t> first_;
  int64_t gaps_ = 0;
  int64_t repeats_ = 0;
};

}  // namespace krelsub::demo
