#include "logic/value_sequence.h"

namespace krelsub::demo {

ValueSequenceCheck::ValueSequenceCheck(int32_t pairs)
    : last_(static_cast<size_t>(pairs < 0 ? 0 : pairs), 0) {}

ValueSequenceCheck::Step ValueSequenceCheck::Accept(int32_t index, int64_t value) {
  int64_t& last = last_[static_cast<size_t>(index)];
  Step step = Step::kNext;
  if (value <= last) {
    step = Step::kRepeat;
    ++repeats_;
  } else if (value > last + 1) {
    step = Step::kGap;
    ++gaps_;
  }
  last = value;
  return step;
}

}  // namespace krelsub::demo
