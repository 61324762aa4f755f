// The store-and-forward loop: reads the library's queue into the journal,
// sends what the journal holds to the broker as Sparkplug messages, and
// lets a value go only when the broker has acknowledged the message that
// carried it.
//
// Rules it keeps:
// - Nothing is read from the library while no broker connection is up (the
//   first CONNACK included) or while the window of unacknowledged values is
//   full: values then wait in the library's persistent queue, so neither the
//   bridge's memory nor its journal grows with the backlog.
// - Each connection begins with NBIRTH (after the NCMD subscription), then
//   every pending value in journal order, then new values: per pair, the
//   broker gets values in the order the server reported them.
// - The size of the queue's overflow file is looked at around every read
//   and every collect of the changed marks, so that a stop of queuing by
//   the library is seen, reported and its dropped changes counted
//   (queue_stop_watch.h).
// - seq runs 0 (the birth) to 255 and wraps, over every message from one
//   birth to the next; bdSeq is new for every connection and is the same
//   in its will (NDEATH) and its NBIRTH.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/bridge_options.h"
#include "bridge/bridge_state_file.h"
#include "bridge/bridge_stats.h"
#include "bridge/bridge_subscription.h"
#include "bridge/mqtt_session.h"
#include "bridge/queue_stop_watch.h"
#include "bridge/sparkplug_payload.h"
#include "bridge/value_journal.h"
#include "progress_line.h"

namespace krelsub::bridge {

// A test point: when this variable holds N, the bridge kills itself with
// SIGKILL right after the N-th value it takes from the library's queue,
// before that value is journaled, which is where a kill loses a value.
inline constexpr char kKillAfterTakeVariable[] = "KRELSUB_BRIDGE_TEST_KILL_AFTER_TAKE";

class ForwardLoop {
 public:
  ForwardLoop(const BridgeOptions& options, BridgeSubscription* subscription,
              ValueJournal* journal, BridgeState* state, std::string state_path);
  // Runs until SIGINT/SIGTERM, --seconds, or a failure; the exit status.
  int Run();

 private:
  // One pair's Sparkplug state on the current connection.
  struct PairState {
    // The type its last birth declared.
    SparkplugType declared = kSpUnknown;
    // The last value the broker acknowledged, and the last one sent; a
    // birth carries the last sent, which after a reconnect is the last
    // acknowledged again.
    std::optional<BridgedValue> acknowledged;
    std::optional<BridgedValue> sent;
  };
  // A data message on its way: its id and the last value number in it.
  struct InFlight {
    int mid;
    uint64_t last_number;
    bool acknowledged;
  };

  void StartConnection(int64_t now);
  // False when the loop must end (*exit_status says how).
  bool HandleEvents(SessionEvents& events, int64_t now, int* exit_status);
  void ConnectionLost(const std::string& reason, int64_t now);
  bool PublishBirth();
  // Sends pending values not yet sent on this connection.
  void SendPending();
  // Reads what the window allows from the library into the journal.
  // False on a failure that ends the loop.
  bool ReadValues(int* exit_status);
  void Acknowledged(int mid);
  // Collects the changed marks between two looks at the overflow file;
  // counted as lost changes while queuing is stopped.
  void CollectMarks(int64_t now);
  // Says on standard error that queuing stopped or resumed.
  void Report(QueueStopWatch::Turn turn);
  void ShowProgress(int64_t now, bool last);
  void SaveState();
  void Stop();

  const BridgeOptions& options_;
  BridgeSubscription* subscription_;
  ValueJournal* journal_;
  BridgeState* state_;
  std::string state_path_;
  MqttSession session_;
  BridgeStats stats_;
  std::string data_topic_, birth_topic_, death_topic_, command_topic_;

  std::unordered_map<uint64_t, PairState> pairs_;
  std::deque<InFlight> in_flight_;
  QueueStopWatch stop_watch_;
  // The test point above: 0 when unset; values taken so far.
  uint64_t kill_after_take_ = 0;
  uint64_t taken_ = 0;
  // The pairs of the last collect, as aliases.
  std::vector<uint64_t> changed_;
  int64_t last_collect_ = 0;
  // changes_lost when the current stop was seen.
  uint64_t lost_before_stop_ = 0;
  // How many of the journal's pending values went out on this connection.
  size_t sent_ = 0;
  // The highest value number sent by this process, or found in the
  // journal on start: sending one up to it again is a republish.
  uint64_t sent_before_ = 0;
  bool online_ = false;
  uint8_t next_seq_ = 0;
  uint8_t bd_seq_ = 0;
  int64_t connect_started_ = 0;
  int64_t next_attempt_ = 0;
  int64_t retry_delay_ = 0;
  // Whether the queue may hold more than the last read took.
  bool more_to_read_ = true;
  int64_t last_read_attempt_ = 0;
  std::string last_loss_;
  ProgressLine progress_;
  int64_t next_progress_ = 0;
  // The rate shown is that of the last second's acknowledgements.
  int64_t rate_start_ = 0;
  uint64_t acknowledged_at_rate_start_ = 0;
  double rate_ = 0;
};

}  // namespace krelsub::bridge
