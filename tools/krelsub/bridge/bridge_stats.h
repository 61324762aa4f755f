// The bridge's counters, and their two forms: the progress line on a
// terminal and the --stats-json file.
#pragma once

#include <cstdint>
#include <string>

namespace krelsub::bridge {

enum class BrokerState { kConnecting, kOnline, kOffline, kRefused };
const char* BrokerStateText(BrokerState state);

struct BridgeStats {
  // Values taken out of the library's queue.
  uint64_t values_read = 0;
  // Values in messages the broker acknowledged.
  uint64_t values_acknowledged = 0;
  // Values sent more than once: after a reconnect, or found in the journal
  // after a restart. The consumer may see each of them twice.
  uint64_t values_republished = 0;
  // 1 when the previous run was killed while taking a value from the
  // library's queue: that value may be lost (value_journal.h).
  uint64_t values_maybe_lost = 0;
  // Values read, not yet acknowledged (the journal's pending values).
  uint64_t backlog = 0;
  uint64_t journal_bytes = 0;
  uint64_t data_messages = 0;
  uint64_t births = 0;
  uint64_t connections = 0;
  uint64_t connection_losses = 0;
  // Whether the library has stopped queuing the bridge's values (its
  // queue's overflow file passed the region's limit), how many times it
  // did, and the changes counted as lost meanwhile (queue_stop_watch.h).
  bool queuing_stopped = false;
  uint64_t queuing_stops = 0;
  uint64_t changes_lost = 0;
  // Whether reading from the library is held back (no broker, or the
  // window of unacknowledged values is full).
  bool reading_held = false;
  BrokerState broker = BrokerState::kConnecting;
  uint8_t bd_seq = 0;
};

// "1,234 values/s, 12,345 read, 12,300 acknowledged, backlog 45, broker online".
std::string ProgressText(const BridgeStats& stats, double values_per_second);
// One JSON object with every counter.
std::string StatsJson(const BridgeStats& stats, double values_per_second);
// Replaces `path` whole with `text` (written beside, then renamed).
bool WriteFileWhole(const std::string& path, const std::string& text, std::string* error);

}  // namespace krelsub::bridge
