// The demo server's kill and restart of one subscriber process, the
// caching one. Early in the run its process is killed with SIGKILL and
// reaped while the changes go on, so the library keeps queuing its values
// and setting its marks with nobody reading; later a new demo-subscriber
// process takes the subscription over by name (X_Reconnect) and must read
// every value queued meanwhile. The ledger is marked at both moments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "demo_updates.h"
#include "logic/demo_ledger.h"

namespace krelsub {

// When the two happen, as fractions of the run.
inline constexpr double kKillAt = 0.35;
inline constexpr double kReconnectAt = 0.60;

// What the restart did, for the summary.
struct RestartOutcome {
  size_t plan = 0;
  // The handle of the killed process, and the one the new process got.
  int32_t handle_before = 0;
  int32_t handle_after = 0;
  // Time from the start of the stream to the kill, and to the moment the
  // server heard of the reconnect (a little after it: values queued in
  // between count as queued while down); -1 when it did not happen.
  int64_t killed_ns = -1;
  int64_t reconnected_ns = -1;
  // What went wrong, in words; empty when nothing did.
  std::vector<std::string> faults;
};

class SubscriberRestart : public RunEvents {
 public:
  // `first` is the plan's running process, which said "ready
  // `handle`"; `heir_args` start the new process (demo-subscriber ...
  // reconnect).
  SubscriberRestart(size_t plan, ToolChild* first, int32_t handle, demo::DemoLedger* ledger,
                    std::vector<std::string> heir_args, int64_t duration_ns);

  void Between(int64_t elapsed_ns) override;
  // After the stream: waits until deadline_ns for a new process that has
  // not said it reconnected yet.
  void Finish(int64_t deadline_ns);
  // Kills the new process, if one is running.
  void Kill() { heir_.Kill(); }
  // Whether the first process was killed.
  bool killed() const { return outcome_.killed_ns >= 0; }
  // For a run cut short after the kill: starts the new process now when
  // it was not started yet.
  void StartHeirNow() {
    if (killed() && !heir_started_) StartHeir();
  }

  // The process that stands for the plan at the end: the new one once it
  // was started, else the first.
  ToolChild* reporter() { return heir_started_ ? &heir_ : first_; }
  const RestartOutcome& outcome() const { return outcome_; }

 private:
  void KillFirst(int64_t elapsed_ns);
  void StartHeir();
  // Takes the new process's "ready HANDLE" line if it is there, waiting
  // for it until deadline_ns (a past one: no waiting). Without a line by
  // then, only the last call counts it as a failure.
  void TakeReady(int64_t deadline_ns, bool last_call);

  ToolChild* first_;
  demo::DemoLedger* ledger_;
  std::vector<std::string> heir_args_;
  int64_t kill_at_ns_;
  int64_t reconnect_at_ns_;
  // The stream's start on the monotonic clock, from the first call.
  int64_t origin_ns_ = -1;
  ToolChild heir_;
  bool heir_started_ = false;
  bool heir_done_ = false;
  RestartOutcome outcome_;
};

}  // namespace krelsub
