// The server's account of what each demo subscriber must receive: for
// every update it reports, which subscriptions must see the pair marked,
// and, for caching ones, how many values they must read and which value
// comes last per pair. Marks coalesce, so the account is a set of distinct
// pairs per subscription; cached values do not, so those are counted.
//
// For a subscription whose process the server kills and a new process
// takes over by name, it also marks both moments.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "logic/demo_plan.h"
#include "logic/pair_set.h"

namespace krelsub::demo {

// The account of a subscription at the kill of its process and at the
// reconnect of the next one.
struct RestartMarks {
  // Values queued for it in all by the kill, and by the reconnect.
  uint64_t queued_at_kill = 0;
  uint64_t queued_at_reconnect = 0;
  // Per pair of a caching subscription, the last value queued by each
  // moment (0 for none); empty for the others.
  std::vector<int64_t> last_at_kill;
  std::vector<int64_t> last_at_reconnect;
  // Pairs changed after the kill: their marks were set when no process
  // could collect them, so the new process must report every one.
  PairSet changed_since_kill;
  bool reconnected = false;
};

class DemoLedger {
 public:
  // Updates must fall in records 0 .. records - 1, fields 1 .. fields.
  DemoLedger(const std::vector<SubscriberPlan>& plans, int32_t records, int32_t fields);

  // Books one update and returns the value the server sends with it: how
  // many updates the pair has had, this one included (1, 2, 3, ...).
  int32_t Book(const UpdateStream::Update& update);

  const PairSet& expected(size_t plan) const { return expected_[plan]; }
  // Values a caching subscription must read in all.
  uint64_t queued(size_t plan) const { return queued_[plan]; }
  // Per pair of a caching subscription, the last value that reached it
  // (0 for none); empty for the others.
  const std::vector<int64_t>& last_value(size_t plan) const { return last_value_[plan]; }

  // The moment the plan's process was killed and reaped; from then on the
  // pairs that change for it are also kept apart.
  void MarkKill(size_t plan);
  // The moment a new process took the plan's subscription over; only
  // after MarkKill (ignored otherwise, and the second time).
  void MarkReconnect(size_t plan);
  // Nothing for a plan whose process was never killed.
  const RestartMarks* restart(size_t plan) const;

 private:
  std::vector<SubscriberPlan> plans_;
  int32_t fields_;
  // Updates so far per pair of the space.
  std::vector<int32_t> sent_;
  std::vector<PairSet> expected_;
  std::vector<uint64_t> queued_;
  std::vector<std::vector<int64_t>> last_value_;
  std::vector<std::optional<RestartMarks>> restarts_;
};

}  // namespace krelsub::demo
