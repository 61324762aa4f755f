#include "logic/value_sequence.h"

namespace krelsub::demo {

ValueSequenceCheck::ValueSequenceCheck(int32_t pairs, Start start)
    : start_(start),
      last_(static_cast<size_t>(pairs < 0 ? 0 : pairs), 0),
      first_(last_.size(), 0) {}

ValueSequenceCheck::Step ValueSequenceCheck::Accept(int32_t index, int64_t value) {
  int64_t& last = last_[static_cast<size_t>(index)];
  int64_t& first = first_[static_cast<size_t>(index)];
  // Counters begin at 1, so a first value of 0 means none was read yet,
  // and with a last value of 0 a value of 0 or less is a step back.
  const bool opening = first == 0;
  Step step = Step::kNext;
  if (value <= last) {
    step = Step::kRepeat;
    ++repeats_;
  } else if (value > last + 1 && !(opening && start_ == Start::kAnywhere)) {
    step = Step::kGap;
    ++gaps_;
  }
  if (opening) first = value;
  last = value;
  return step;
}

}  // namespace krelsub::demo
