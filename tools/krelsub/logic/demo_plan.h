// What the demo's subscribers hold and which pairs the server changes.
//
// The server and every subscriber process build the same plan from the
// same table, so the server can tell, for every update it reports, which
// subscriber must see the pair marked. Nothing here calls the library: the
// expected outcome is worked out independently of it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace krelsub::demo {

// One subscription of the demo: records first_record .. first_record +
// record_count - 1, each with fields 1 .. field_count, all under one mask.
struct SubscriberPlan {
  // Subscription name; also the process's role in the summary.
  const char* name;
  int32_t first_record;
  int32_t record_count;
  int32_t field_count;
  // Quality mask of every pair (0 takes every update).
  int16_t mask;
  // Whether the subscription keeps a value cache.
  bool cache;
};

// A record id and field tag.
struct Pair {
  int32_t record;
  int32_t field;
  bool operator==(const Pair&) const = default;
};

// Number of pairs the subscription holds.
int32_t PairCount(const SubscriberPlan& plan);
// Position of a pair among the subscription's pairs (record-major, fields
// in order), or nothing when it does not hold the pair.
std::optional<int32_t> PairIndex(const SubscriberPlan& plan, Pair pair);
// The pair at a position; index must be below PairCount.
Pair PairAt(const SubscriberPlan& plan, int32_t index);

// The quality bit of a quality word: 0 -> 1, 1 -> 2, 2 -> 4, -1 -> 8, any
// other value is its own bit pattern.
int16_t QualityBit(int16_t quality);
// Whether an update of this quality reaches a slot with this mask.
bool MaskAccepts(int16_t mask, int16_t quality);

// The demo's subscriptions. Record ranges overlap, masks differ, and the
// last one caches; records and fields beyond them are changed too but held
// by nobody.
const std::vector<SubscriberPlan>& DemoPlans();
// The space the server changes: records 0 .. kSpaceRecords - 1, fields
// 1 .. kSpaceFields.
inline constexpr int32_t kSpaceRecords = 3000;
inline constexpr int32_t kSpaceFields = 5;

// Whether any plan holds the record (with any field), or the pair.
bool AnyHoldsRecord(const std::vector<SubscriberPlan>& plans, int32_t record);
bool AnyHoldsPair(const std::vector<SubscriberPlan>& plans, Pair pair);

// A deterministic stream of updates over the space. Only about half of the
// pairs ever change, and most of those keep one quality for the whole run,
// so that each subscriber's expected set is a real subset of what it holds:
// a library that marks unchanged pairs or ignores masks is caught.
class UpdateStream {
 public:
  struct Update {
    Pair pair;
    int16_t quality;
  };

  UpdateStream(int32_t records, int32_t fields, uint64_t seed);
  Update Next();
  // Pairs that can ever change.
  size_t LivePairCount() const { return live_.size(); }

 private:
  uint64_t NextRandom();

  int32_t fields_;
  uint64_t state_;
  uint64_t sequence_ = 0;
  // Pair numbers (record * fields + field - 1) that change.
  std::vector<int32_t> live_;
  // Per live pair: its fixed quality 0..2, or -1 when it cycles 0, 1, 2.
  std::vector<int8_t> fixed_quality_;
};

}  // namespace krelsub::demo
