/*
 * Maps pairs to positions within a plan and back, decides whether a mask takes a quality, and
 * produces the updates. The stream's constructor draws the live pairs from the same random state
 * that Next continues, so seed and space size together fix both the pairs and their order.
 */
#include "logic/demo_plan.h"

namespace krelsub::demo {

int32_t PairCount(const SubscriberPlan& plan) { return plan.record_count * plan.field_count; }

std::optional<int32_t> PairIndex(const SubscriberPlan& plan, Pair pair) {
  // Widened to 64 bits so that an extreme record id cannot overflow the subtraction.
  const int64_t offset = static_cast<int64_t>(pair.record) - plan.first_record;
  if (offset < 0 || offset >= plan.record_count) return std::nullopt;
  if (pair.field < 1 || pair.field > plan.field_count) return std::nullopt;
  // In demo-b, record 501 with field 2 gives 1 * 4 + 1 = 5; PairAt turns 5 back into 500 + 5 / 4 =
  // 501 and 1 + 5 % 4 = 2.
  return static_cast<int32_t>(offset) * plan.field_count + (pair.field - 1);
}

Pair PairAt(const SubscriberPlan& plan, int32_t index) {
  return Pair{plan.first_record + index / plan.field_count, 1 + index % plan.field_count};
}

int16_t QualityBit(int16_t quality) {
  switch (quality) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case -1: return 8;
    default: return quality;
  }
}

bool MaskAccepts(int16_t mask, int16_t quality) {
  if (mask == 0) return true;
  // Mask 2 | 4 is 6: quality 1 has bit 2 and passes, while quality 0 (bit 1) and quality -1 (bit
  // 8) do not.
  return static_cast<int16_t>(QualityBit(quality) & mask) != 0;
}

const std::vector<SubscriberPlan>& DemoPlans() {
  // Masks: everything; quality 0 only; quality 1 or 2; everything.
  static const std::vector<SubscriberPlan> plans = {
      {"demo-a", 0, 1000, 4, 0, false},    {"demo-b", 500, 1000, 4, 1, false},
      {"demo-c", 1000, 1000, 4, 2 | 4, false}, {"demo-d", 1500, 1000, 4, 0, false},
      {"demo-cache", 0, 200, 2, 0, true},
  };
  return plans;
}

bool AnyHoldsRecord(const std::vector<SubscriberPlan>& plans, int32_t record) {
  for (const SubscriberPlan& plan : plans) {
    if (PairIndex(plan, Pair{record, 1})) return true;
  }
  return false;
}

bool AnyHoldsPair(const std::vector<SubscriberPlan>& plans, Pair pair) {
  for (const SubscriberPlan& plan : plans) {
    if (PairIndex(plan, pair)) return true;
  }
  return false;
}

UpdateStream::UpdateStream(int32_t records, int32_t fields, uint64_t seed)
    : fields_(fields), state_(seed) {
  for (int32_t number = 0; number < records * fields; ++number) {
    const uint64_t r = NextRandom();
    // The lowest bit decides whether the pair is live; the kind below comes from bits 8 and 9, so
    // that the two choices do not depend on the same bit.
    if (r % 2 != 0) continue;
    live_.push_back(number);
    // A quarter cycle through the qualities, the rest keep one of them.
    const int kind = static_cast<int>((r >> 8) % 4);
    fixed_quality_.push_back(static_cast<int8_t>(kind == 3 ? -1 : kind));
  }
}

uint64_t UpdateStream::NextRandom() {
  // splitmix64: cheap, and the same sequence on every machine.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

UpdateStream::Update UpdateStream::Next() {
  // There must be at least one live pair, as a remainder by zero is undefined.
  const size_t pick = static_cast<size_t>(NextRandom() % live_.size());
  const int32_t number = live_[pick];
  const int8_t fixed = fixed_quality_[pick];
  // sequence_ counts the updates of all pairs, so a cycling pair gets its quality from its place
  // in the stream: the update drawn at sequence_ 7 has quality 7 % 3 = 1.
  const auto quality = static_cast<int16_t>(fixed >= 0 ? fixed : sequence_ % 3);
  ++sequence_;
  return Update{Pair{number / fields_, 1 + number % fields_}, quality};
}

}  // namespace krelsub::demo
