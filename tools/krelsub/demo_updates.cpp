/*
 * Paces a stream of updates against the monotonic clock, books each one in the ledger, compares
 * the library's X_IsSubscribed answers with the plans and passes on the updates whose record is
 * subscribed. RunUpdates owns the loop and the totals; UpdateReporter and Wake change those totals
 * through pointers. Updates gather in a batch until Wake stores the time and calls the library.
 * AnnounceStop belongs after RunUpdates has returned, because a subscriber takes the stop flag to
 * mean that no update follows.
 */
#include "demo_updates.h"

#include <time.h>

#include <cstdio>
#include <string>

#include "KrelSubAPI.h"
#include "logic/demo_value_block.h"
#include "tool_support.h"

namespace krelsub {
namespace {

using demo::Pair;

// One in this many updates also has its pair-level X_IsSubscribed answer
// checked; the record-level one is checked for every update.
constexpr uint64_t kPairCheckEvery = 16;
// Pause when the stream is ahead of its rate.
constexpr long kIdlePauseNs = 50'000;

// Wall-clock time, for the stamp sent with a value; the pacing uses MonotonicNanos, which a change
// of the system clock does not move. The division drops the rest: 1,999 ns becomes 1 microsecond.
_XUSTS Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return _XUSTS{static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec / 1000)};
}

// The time is stored before the call, so a subscriber woken by it does not measure from the
// previous wake.
void Wake(DemoWords* words, UpdateTotals* totals) {
  words->SetLastWake(MonotonicNanos());
  X_WakeUpSubscribers();
  ++totals->wake_calls;
}

class UpdateReporter {
 public:
  UpdateReporter(const std::vector<demo::SubscriberPlan>& plans, demo::DemoLedger* ledger,
                 UpdateTotals* totals)
      : plans_(plans), ledger_(ledger), totals_(totals), record_held_(demo::kSpaceRecords) {
    // Worked out once for each record, because Report needs this answer on every update; the pair
    // answer is looked up only on sampled ones.
    for (int32_t r = 0; r < demo::kSpaceRecords; ++r) {
      record_held_[static_cast<size_t>(r)] = demo::AnyHoldsRecord(plans, r);
    }
  }

  void Report(const demo::UpdateStream::Update& update) {
    const Pair pair = update.pair;
    const int32_t value = ledger_->Book(update);
    const bool held = record_held_[static_cast<size_t>(pair.record)];
    const bool subscribed = X_IsSubscribed(pair.record, pair.field, 1) == 1;
    ++totals_->record_checks;
    if (subscribed != held) ++totals_->record_wrong;
    // The count is raised further down, so updates 0, 16 and 32 are sampled: 33 updates make 3
    // pair checks.
    if (totals_->updates % kPairCheckEvery == 0) {
      ++totals_->pair_checks;
      const bool pair_subscribed = X_IsSubscribed(pair.record, pair.field, 0) == 1;
      if (pair_subscribed != demo::AnyHoldsPair(plans_, pair)) ++totals_->pair_wrong;
    }
    ++totals_->updates;
    // The library's answer decides here, not the plan's, so a wrong "no" is counted above and the
    // update is not sent.
    if (!subscribed) return;
    demo::DemoValueBlock block = demo::MakeDemoValue(value, pair.record, update.quality);
    const int32_t result =
        X_ProcessSubscriptionData(_IDANDFT{pair.record, pair.field}, demo::kDemoDataType, &block, Now());
    ++totals_->reported;
    // Every failure is counted, but only the first sets the code: results 0, 5, 7 leave a count of
    // 2 and first_failure 5.
    if (result != 0 && totals_->report_failures++ == 0) totals_->first_failure = result;
  }

 private:
  const std::vector<demo::SubscriberPlan>& plans_;
  demo::DemoLedger* ledger_;
  UpdateTotals* totals_;
  std::vector<bool> record_held_;
};

std::string ProgressText(const UpdateTotals& t, int64_t elapsed_ns) {
  const double seconds = static_cast<double>(elapsed_ns) / 1e9;
  const auto per_second = static_cast<uint64_t>(seconds > 0 ? t.updates / seconds : 0);
  char text[160];
  std::snprintf(text, sizeof text, "  changing fields: %4.1f s  %s updates (%s/s)  %s wake-up calls",
                seconds, Grouped(t.updates).c_str(), Grouped(per_second).c_str(),
                Grouped(t.wake_calls).c_str());
  return text;
}

}  // namespace

UpdateTotals RunUpdates(const UpdateSettings& settings,
                        const std::vector<demo::SubscriberPlan>& plans,
                        demo::UpdateStream* stream, demo::DemoLedger* ledger, DemoWords* words,
                        ProgressLine* progress, RunEvents* events) {
  UpdateTotals totals;
  UpdateReporter reporter(plans, ledger, &totals);
  const int64_t start = MonotonicNanos();
  int64_t last_wake = start;
  int64_t next_progress = start + 1'000'000'000;
  uint32_t in_batch = 0;
  for (;;) {
    int64_t now = MonotonicNanos();
    const int64_t elapsed = now - start;
    if (elapsed >= settings.duration_ns) break;
    if (StopRequested()) {
      totals.interrupted = true;
      break;
    }
    // Counted from the start and not from the last pass, so updates missed in a slow pass are made
    // up later. At a rate of 20,000, 1.5 ms in, 30 updates are due.
    const auto due = static_cast<uint64_t>(static_cast<double>(elapsed) * settings.rate / 1e9);
    // The batch limit ends the loop even when more is due, so a backlog still gets its wakes: with
    // 250 due and a batch of 100, two passes report 100 each and the third 50.
    while (totals.updates < due && in_batch < settings.batch) {
      reporter.Report(stream->Next());
      ++in_batch;
    }
    now = MonotonicNanos();
    // An interval without updates causes no wake. last_wake then stays old, so the first update
    // after a long quiet spell is woken for at once.
    if (in_batch >= settings.batch || (in_batch > 0 && now - last_wake >= settings.wake_interval_ns)) {
      Wake(words, &totals);
      last_wake = now;
      in_batch = 0;
    }
    if (events != nullptr) events->Between(now - start);
    if (now >= next_progress) {
      progress->Show(ProgressText(totals, now - start));
      // Stepping from the planned time, not from now, keeps a late line from delaying all later
      // ones.
      next_progress += 1'000'000'000;
    }
    if (totals.updates >= due) {
      const timespec pause{0, kIdlePauseNs};
      nanosleep(&pause, nullptr);
    }
  }
  if (in_batch > 0) Wake(words, &totals);
  totals.elapsed_ns = MonotonicNanos() - start;
  // A plain log already has its once-a-second lines; the summary follows.
  if (progress->terminal()) progress->Show(ProgressText(totals, totals.elapsed_ns));
  progress->Finish();
  return totals;
}

// The flag must be set before the wake: a subscriber woken first could read it unset and wait
// again, with no further wake to come.
void AnnounceStop(DemoWords* words) {
  words->SetStop();
  words->SetLastWake(MonotonicNanos());
  X_WakeUpSubscribers();
}

}  // namespace krelsub
