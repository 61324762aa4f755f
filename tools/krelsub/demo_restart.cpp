/*
 * Works as a small state machine that the update stream drives through Between: kill the first
 * process, start its heir, then wait for the heir's ready line. A call to Between takes at most
 * one of these steps, and killed_ns, heir_started_ and heir_done_ record how far it got. Finish
 * belongs after the stream and blocks for a ready line still due. Problems are gathered as text in
 * outcome_.faults and do not stop the run.
 */
#include "demo_restart.h"

#include <cstdio>

#include "tool_support.h"

namespace krelsub {

SubscriberRestart::SubscriberRestart(size_t plan, ToolChild* first, int32_t handle,
                                     demo::DemoLedger* ledger,
                                     std::vector<std::string> heir_args, int64_t duration_ns)
    : first_(first),
      ledger_(ledger),
      heir_args_(std::move(heir_args)),
      kill_at_ns_(static_cast<int64_t>(static_cast<double>(duration_ns) * kKillAt)),
      reconnect_at_ns_(static_cast<int64_t>(static_cast<double>(duration_ns) * kReconnectAt)) {
  outcome_.plan = plan;
  outcome_.handle_before = handle;
}

void SubscriberRestart::Between(int64_t elapsed_ns) {
  // Subtracting the elapsed time puts the origin at the stream's start even if the first call
  // comes late: at clock 102 s with 2 s elapsed it is 100 s.
  if (origin_ns_ < 0) origin_ns_ = MonotonicNanos() - elapsed_ns;
  if (outcome_.killed_ns < 0) {
    if (elapsed_ns >= kill_at_ns_) KillFirst(elapsed_ns);
    return;
  }
  if (!heir_started_) {
    if (elapsed_ns >= reconnect_at_ns_) StartHeir();
    return;
  }
  // Deadline 0 has long passed, so this only polls and does not hold up the updates.
  if (!heir_done_) TakeReady(0, false);
}

void SubscriberRestart::KillFirst(int64_t elapsed_ns) {
  // A process that ended by itself was not killed mid-run; the run goes
  // on, and the new process then finds what that one left.
  if (first_->Ended()) {
    outcome_.faults.push_back("ended with status " + std::to_string(first_->Wait(0)) +
                              " before it was to be killed");
  } else {
    first_->Kill();
  }
  // Reaped: from here on nothing of the killed process reads or collects.
  ledger_->MarkKill(outcome_.plan);
  // Set in both branches, because Between moves on to the restart only once this is no longer
  // negative.
  outcome_.killed_ns = elapsed_ns;
}

void SubscriberRestart::StartHeir() {
  heir_started_ = true;
  if (!heir_.Start(heir_args_)) {
    outcome_.faults.push_back("the process to reconnect could not be started");
    // There is no ready line to come, so Between and Finish must not try to read one.
    heir_done_ = true;
  }
}

void SubscriberRestart::TakeReady(int64_t deadline_ns, bool last_call) {
  const std::optional<std::string> line = heir_.ReadLine(deadline_ns);
  if (!line) {
    // No line yet, but the output is still open: a later call tries again.
    if (!heir_.OutputEnded() && !last_call) return;
    heir_done_ = true;
    outcome_.faults.push_back(heir_.OutputEnded() ? "the new process ended without reconnecting"
                                                  : "the new process did not reconnect in time");
    return;
  }
  heir_done_ = true;
  uint32_t handle = 0;
  // rfind with position 0 matches only at the start of the line; the 6 skips "ready ", so "ready
  // 7" leaves "7" to parse.
  if (line->rfind("ready ", 0) != 0 || !ParseUnsigned(line->c_str() + 6, &handle)) {
    outcome_.faults.push_back("the new process said \"" + *line + "\" instead of ready");
    return;
  }
  ledger_->MarkReconnect(outcome_.plan);
  outcome_.reconnected_ns = MonotonicNanos() - origin_ns_;
  outcome_.handle_after = static_cast<int32_t>(handle);
  // A different handle is a fault, but the reconnect stays marked, so the later checks of the new
  // process still run.
  if (outcome_.handle_after != outcome_.handle_before) {
    outcome_.faults.push_back("reconnected with handle " + std::to_string(handle) +
                              ", the killed process had " +
                              std::to_string(outcome_.handle_before));
  }
}

void SubscriberRestart::Finish(int64_t deadline_ns) {
  if (outcome_.killed_ns < 0 || !heir_started_) {
    outcome_.faults.push_back("the run ended before the kill and the reconnect");
    return;
  }
  if (!heir_done_) TakeReady(deadline_ns, true);
}

}  // namespace krelsub
