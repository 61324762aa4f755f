/*
 * Turns one set of bridge counters into a line for people and a JSON object for programs, and
 * writes text to a file by way of a neighbour and a rename. Both forms take the rate as an
 * argument, since the counters hold only totals and states, and both name the broker's state
 * through the same function. The forward loop refreshes the counters, formats them and hands the
 * JSON to the file writer.
 */
#include "bridge/bridge_stats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logic/number_text.h"

namespace krelsub::bridge {

const char* BrokerStateText(BrokerState state) {
  switch (state) {
    case BrokerState::kConnecting: return "connecting";
    case BrokerState::kOnline: return "online";
    case BrokerState::kOffline: return "offline";
    case BrokerState::kRefused: return "refused";
  }
  // Reached only by a value outside the enumerators; with no default label, the compiler can warn
  // when a new state lacks a case.
  return "?";
}

std::string ProgressText(const BridgeStats& s, double values_per_second) {
  // Adding 0.5 before the cut rounds to the nearest whole: 1234.6 becomes 1235, 1234.4 stays 1234.
  std::string text = Grouped(static_cast<uint64_t>(values_per_second + 0.5)) + " values/s, " +
                     Grouped(s.values_read) + " read, " + Grouped(s.values_acknowledged) +
                     " acknowledged, backlog " + Grouped(s.backlog);
  if (s.values_republished > 0) text += ", " + Grouped(s.values_republished) + " sent again";
  if (s.queuing_stopped) text += ", queuing stopped";
  if (s.values_maybe_lost > 0) text += ", " + Grouped(s.values_maybe_lost) + " maybe lost";
  if (s.changes_lost > 0) text += ", " + Grouped(s.changes_lost) + " changes lost";
  text += ", broker ";
  text += BrokerStateText(s.broker);
  // Reading is also held while there is no connection, but then the broker's state already
  // explains it, so only the online case gets the note.
  if (s.reading_held && s.broker == BrokerState::kOnline) text += " (window full)";
  return text;
}

std::string StatsJson(const BridgeStats& s, double values_per_second) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", values_per_second);
  // Each field ends in a comma, so something must follow the last of them; the rate does, and
  // closes the object.
  auto field = [](const char* name, uint64_t value) {
    return std::string("\"") + name + "\":" + std::to_string(value) + ",";
  };
  std::string json = "{";
  json += field("values_read", s.values_read);
  json += field("values_acknowledged", s.values_acknowledged);
  json += field("values_republished", s.values_republished);
  json += field("values_maybe_lost", s.values_maybe_lost);
  json += field("backlog", s.backlog);
  json += field("journal_bytes", s.journal_bytes);
  json += field("data_messages", s.data_messages);
  json += field("births", s.births);
  json += field("connections", s.connections);
  json += field("connection_losses", s.connection_losses);
  json += field("bd_seq", s.bd_seq);
  json += field("queuing_stops", s.queuing_stops);
  json += field("changes_lost", s.changes_lost);
  json += std::string("\"queuing_stopped\":") + (s.queuing_stopped ? "true" : "false") + ",";
  json += std::string("\"reading_held\":") + (s.reading_held ? "true" : "false") + ",";
  json += std::string("\"broker\":\"") + BrokerStateText(s.broker) + "\",";
  json += std::string("\"values_per_second\":") + rate + "}";
  return json;
}

bool WriteFileWhole(const std::string& path, const std::string& text, std::string* error) {
  const std::string temporary = path + ".new";
  std::FILE* out = std::fopen(temporary.c_str(), "w");
  bool ok = out != nullptr;
  if (ok) ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // fclose stands first so that it runs even after a short write. Its result counts because
  // buffered bytes may reach the file only then.
  if (out != nullptr) ok = std::fclose(out) == 0 && ok;
  ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
  }
  return ok;
}

}  // namespace krelsub::bridge
