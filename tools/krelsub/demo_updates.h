// The demo server's stream of changes: reports updates at a steady rate,
// asks X_IsSubscribed first as a historian would, and wakes subscribers in
// batches. Every update is booked in the ledger, whatever the library
// answers, so the expected outcome does not lean on the library.
#pragma once

#include <cstdint>
#include <vector>

#include "demo_words.h"
#include "logic/demo_ledger.h"
#include "logic/demo_plan.h"
#include "progress_line.h"

namespace krelsub {

struct UpdateSettings {
  int64_t duration_ns;
  // Updates per second.
  uint32_t rate;
  // A wake call after this many updates, or after wake_interval_ns with at
  // least one update since the last call.
  uint32_t batch;
  int64_t wake_interval_ns;
};

struct UpdateTotals {
  uint64_t updates = 0;
  // Updates passed to X_ProcessSubscriptionData (record subscribed).
  uint64_t reported = 0;
  uint64_t wake_calls = 0;
  // X_IsSubscribed answers compared with the plan, and the wrong ones.
  uint64_t record_checks = 0;
  uint64_t record_wrong = 0;
  uint64_t pair_checks = 0;
  uint64_t pair_wrong = 0;
  // X_ProcessSubscriptionData calls that did not return 0, and the first
  // code.
  uint64_t report_failures = 0;
  int32_t first_failure = 0;
  int64_t elapsed_ns = 0;
  bool interrupted = false;
};

// What the server does besides changing fields as the run goes on.
class RunEvents {
 public:
  virtual ~RunEvents() = default;
  // Called between updates, many times a millisecond, with the time since
  // the stream began; every update so far has been booked and reported.
  virtual void Between(int64_t elapsed_ns) = 0;
};

// Runs the stream for settings.duration_ns (or until SIGINT/SIGTERM), with
// a last wake call for what the final batch marked. `events` may be null.
UpdateTotals RunUpdates(const UpdateSettings& settings,
                        const std::vector<demo::SubscriberPlan>& plans,
                        demo::UpdateStream* stream, demo::DemoLedger* ledger, DemoWords* words,
                        ProgressLine* progress, RunEvents* events);

// Sets the stop flag and wakes once more, so that every subscriber's next
// collect is its last.
void AnnounceStop(DemoWords* words);

}  // namespace krelsub
