// What a server sets up with when a configuration file gives its limits:
// the reader's values checked for set-up, and as `krelsub config` prints
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krelsub {

// The settings as the configuration reader returns them: signed, since it
// checks no ranges and hands a "-5" on as -5.
struct ConfigValues {
  int32_t max_subscribers = 0;
  int32_t max_record_fields = 0;
  int32_t timeout_minutes = 0;
  int32_t cache_file_size = 0;
  std::string cache_folder;
  int32_t stop_queuing_file_size = 0;
};

// The arguments of X_SetupSubscriptionAPIV2, in its order.
struct ServerLimits {
  uint32_t max_subscribers = 0;
  uint32_t max_record_fields = 0;
  uint32_t timeout_minutes = 0;
  // Units of 1024 bytes, as are the stop-queuing size's.
  uint32_t cache_file_size = 0;
  // Empty: set-up's default folder.
  std::string cache_folder;
  uint32_t stop_queuing_file_size = 0;
};

// The limits for `values`. Set-up takes unsigned numbers, so a negative
// setting would reach it as a huge one (-1 minutes as 4,294,967,295): it is
// refused instead, nothing is returned and *problem names the first such
// setting and its value.
std::optional<ServerLimits> LimitsFromValues(const ConfigValues& values, std::string* problem);

// Several lines, each a label and its value, the last ending in '\n'; the
// folder is quoted as JSON, so no byte of it can break a line.
std::string ServerLimitsText(const ServerLimits& limits);

}  // namespace krelsub
