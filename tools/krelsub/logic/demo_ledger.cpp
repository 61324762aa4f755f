/*
 * Counts an update once for its pair over the whole space, then again for the plans that hold the
 * pair and whose mask lets its quality through. The kill and reconnect marks are copies of those
 * running totals, so Book, MarkKill and MarkReconnect have to be called in the order in which the
 * events happen.
 */
#include "logic/demo_ledger.h"

namespace krelsub::demo {

DemoLedger::DemoLedger(const std::vector<SubscriberPlan>& plans, int32_t records,
                       int32_t fields)
    : plans_(plans),
      fields_(fields),
      sent_(static_cast<size_t>(records) * static_cast<size_t>(fields), 0),
      queued_(plans.size(), 0),
      last_value_(plans.size()),
      restarts_(plans.size()) {
  for (size_t i = 0; i < plans_.size(); ++i) {
    expected_.emplace_back(PairCount(plans_[i]));
    if (plans_[i].cache) last_value_[i].assign(static_cast<size_t>(PairCount(plans_[i])), 0);
  }
}

int32_t DemoLedger::Book(const UpdateStream::Update& update) {
  const size_t number = static_cast<size_t>(update.pair.record) * static_cast<size_t>(fields_) +
                        static_cast<size_t>(update.pair.field - 1);
  const int32_t value = ++sent_[number];
  for (size_t i = 0; i < plans_.size(); ++i) {
    const std::optional<int32_t> index = PairIndex(plans_[i], update.pair);
    // The pair's count has already gone up, even when no plan takes the update. A caching plan
    // therefore gets consecutive values only if its mask takes every quality.
    if (!index || !MaskAccepts(plans_[i].mask, update.quality)) continue;
    expected_[i].Insert(*index);
    if (restarts_[i]) restarts_[i]->changed_since_kill.Insert(*index);
    if (plans_[i].cache) {
      ++queued_[i];
      last_value_[i][static_cast<size_t>(*index)] = value;
    }
  }
  return value;
}

void DemoLedger::MarkKill(size_t plan) {
  RestartMarks marks;
  marks.queued_at_kill = queued_[plan];
  marks.last_at_kill = last_value_[plan];
  marks.changed_since_kill = PairSet(PairCount(plans_[plan]));
  // A second kill of the same plan replaces the earlier marks, and reconnected starts out false
  // again.
  restarts_[plan] = std::move(marks);
}

void DemoLedger::MarkReconnect(size_t plan) {
  std::optional<RestartMarks>& marks = restarts_[plan];
  if (!marks || marks->reconnected) return;
  marks->queued_at_reconnect = queued_[plan];
  marks->last_at_reconnect = last_value_[plan];
  marks->reconnected = true;
}

const RestartMarks* DemoLedger::restart(size_t plan) const {
  return restarts_[plan] ? &*restarts_[plan] : nullptr;
}

}  // namespace krelsub::demo
