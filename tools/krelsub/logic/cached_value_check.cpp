/*
 * Judges the values a subscriber read from its cache. Take tests each against the plan, then
 * against the contents the demo sends, and last against the sequence of its pair; the first failed
 * test ends the work on that value, so one value adds at most one fault. Report copies the results
 * into the subscriber's report.
 */
#include "logic/cached_value_check.h"

#include "logic/demo_value_block.h"

namespace krelsub::demo {

CachedValueCheck::CachedValueCheck(const SubscriberPlan& plan, ValueSequenceCheck::Start start)
    : plan_(plan), sequence_(PairCount(plan), start) {}

void CachedValueCheck::Fault(const std::string& what) {
  // Every fault is counted, but only the first keeps its text.
  if (faults_++ == 0) first_fault_ = what;
}

void CachedValueCheck::Take(const CachedValue& v) {
  ++read_;
  const std::string where = std::to_string(v.record) + ":" + std::to_string(v.field);
  const std::optional<int32_t> index = PairIndex(plan_, Pair{v.record, v.field});
  // This test comes first because the sequence check below needs a valid index.
  if (!index) return Fault("value for " + where + ", a pair not held");
  if (v.cache_type != kDemoCacheType || v.size != kDemoValueSize) {
    return Fault("value for " + where + " of cache type " + std::to_string(v.cache_type) +
                 " and size " + std::to_string(v.size));
  }
  const _XUSTS stamp = DemoAuxStamp(v.value, v.record);
  // A value refused before the sequence check never reaches Accept, so the pair's next value is
  // still judged against the older one and may count as a gap too.
  if (v.aux_word != DemoAuxWord(v.value) || v.aux_stamp.Seconds != stamp.Seconds ||
      v.aux_stamp.Microseconds != stamp.Microseconds) {
    return Fault("value " + std::to_string(v.value) + " for " + where +
                 " with AuxWord or AuxStamp not as sent");
  }
  if (v.quality < 0 || v.quality > 2) {
    return Fault("value for " + where + " with quality " + std::to_string(v.quality));
  }
  if (v.time_stamp.Seconds <= 0) return Fault("value for " + where + " without a time stamp");
  // Read before Accept, which may move the last value on; the fault texts need the earlier one.
  const int64_t before = sequence_.last(*index);
  switch (sequence_.Accept(*index, v.value)) {
    case ValueSequenceCheck::Step::kNext:
      break;
    case ValueSequenceCheck::Step::kGap:
      Fault("value " + std::to_string(v.value) + " for " + where + " after " +
            std::to_string(before) + ": values lost");
      break;
    case ValueSequenceCheck::Step::kRepeat:
      Fault("value " + std::to_string(v.value) + " for " + where + " after " +
            std::to_string(before) + ": read twice or out of order");
      break;
  }
}

// Sets only the cache fields and leaves the rest of the report as the caller filled it.
void CachedValueCheck::Report(SubscriberReport* report) const {
  report->cache_read = read_;
  report->cache_faults = faults_;
  report->first_cache_fault = first_fault_;
  report->cache_first = sequence_.firsts();
  report->cache_last = sequence_.lasts();
}

}  // namespace krelsub::demo
