// The caching demo subscriber's check of each value it reads: the right
// pair, type and size, the words that travel with the value unchanged, and
// per pair the counter 1, 2, 3, ... with nothing lost or read twice. A
// subscriber that reconnected to a queue another process had been reading
// takes each pair's sequence up wherever it stands.
#pragma once

#include <cstdint>
#include <string>

#include "KrelSubAPI.h"
#include "logic/demo_plan.h"
#include "logic/subscriber_report.h"
#include "logic/value_sequence.h"

namespace krelsub::demo {

// One value as X_GetCachedValue handed it out; `value` is the 32-bit
// integer in the value buffer, read only when type and size say it is one.
struct CachedValue {
  int32_t record;
  int32_t field;
  int16_t cache_type;
  int16_t size;
  int32_t value;
  int16_t aux_word;
  int16_t quality;
  _XUSTS aux_stamp;
  _XUSTS time_stamp;
};

class CachedValueCheck {
 public:
  explicit CachedValueCheck(const SubscriberPlan& plan,
                            ValueSequenceCheck::Start start = ValueSequenceCheck::Start::kAtOne);
  void Take(const CachedValue& v);
  // Fills the cache part of the report.
  void Report(SubscriberReport* report) const;
  uint64_t faults() const { return faults_; }

 private:
  void Fault(const std::string& what);

  SubscriberPlan plan_;
  ValueSequenceCheck sequence_;
  uint64_t read_ = 0;
  uint64_t faults_ = 0;
  std::string first_fault_;
};

}  // namespace krelsub::demo
