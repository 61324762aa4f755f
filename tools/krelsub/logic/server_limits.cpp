/*
 * Checks the signed settings of a configuration file and turns them into the unsigned limits that
 * set-up takes, and prints such limits as an aligned listing. The check for negative numbers
 * covers all the numeric settings before the first one is converted, so a caller gets either a
 * complete set of limits or a message.
 */
#include "logic/server_limits.h"

#include <cstring>

#include "logic/json_text.h"
#include "logic/number_text.h"

namespace krelsub {
namespace {

std::string Line(const char* label, const std::string& value) {
  std::string line = "  ";
  line += label;
  // A label may have at most 18 characters: the subtraction is unsigned, and a longer one would
  // ask for a huge number of spaces.
  line.append(18 - std::strlen(label), ' ');
  return line + value + "\n";
}

}  // namespace

std::optional<ServerLimits> LimitsFromValues(const ConfigValues& values, std::string* problem) {
  // The table's order decides which setting is named when several are negative: with
  // MaxSubscribers -1 and Timeout -5 the message speaks of MaxSubscribers alone.
  const struct {
    const char* name;
    int32_t value;
  } numbers[] = {
      {"MaxSubscribers", values.max_subscribers},
      {"MaxRecordFields", values.max_record_fields},
      {"Timeout", values.timeout_minutes},
      {"CacheFileSize", values.cache_file_size},
      {"StopQueuingFileSize", values.stop_queuing_file_size},
  };
  for (const auto& n : numbers) {
    // Only the sign is checked, so 0 passes; *problem is written only on a refusal.
    if (n.value < 0) {
      *problem = std::string(n.name) + " is " + std::to_string(n.value) +
                 ", and set-up takes no negative number";
      return std::nullopt;
    }
  }
  ServerLimits limits;
  // The casts keep each value, since negative ones have returned above.
  limits.max_subscribers = static_cast<uint32_t>(values.max_subscribers);
  limits.max_record_fields = static_cast<uint32_t>(values.max_record_fields);
  limits.timeout_minutes = static_cast<uint32_t>(values.timeout_minutes);
  limits.cache_file_size = static_cast<uint32_t>(values.cache_file_size);
  limits.cache_folder = values.cache_folder;
  limits.stop_queuing_file_size = static_cast<uint32_t>(values.stop_queuing_file_size);
  return limits;
}

std::string ServerLimitsText(const ServerLimits& limits) {
  std::string text;
  text += Line("subscribers", "at most " + Grouped(limits.max_subscribers));
  text += Line("pairs", "at most " + Grouped(limits.max_record_fields) + " per subscriber");
  text += Line("default time-out", Grouped(limits.timeout_minutes) + " minutes");
  text += Line("cache file size", Grouped(limits.cache_file_size) + " KiB per queue");
  text += Line("cache folder", JsonQuoted(limits.cache_folder) +
                                   (limits.cache_folder.empty() ? " (the default folder)" : ""));
  text += Line("queuing stops at", Grouped(limits.stop_queuing_file_size) + " KiB per queue");
  return text;
}

}  // namespace krelsub
