/*
 * Loads a server's settings in two stages, raw values from the library's reader and then checked
 * limits, and hands those limits to the library's set-up call. Result codes are passed up
 * unchanged, except that ReadServerLimits turns them into text.
 */
#include "server_config.h"

#include <cstring>
#include <optional>

#include "KrelSubAPI.h"
#include "tool_support.h"

namespace krelsub {
namespace {

// The reader writes at most 260 bytes into the folder buffer: the folder
// and its NUL.
constexpr size_t kFolderBuffer = 260;

}  // namespace

int32_t ReadConfigValues(const char* config_file, ConfigValues* values) {
  char folder[kFolderBuffer] = {};
  const int32_t result = X_ReadMORVALConfigV2(
      config_file, &values->max_subscribers, &values->max_record_fields, &values->timeout_minutes,
      &values->cache_file_size, folder, &values->stop_queuing_file_size);
  // strnlen stops at the buffer's end, so a folder without a NUL is cut at 260 bytes instead of
  // being read past.
  if (result == 0) values->cache_folder.assign(folder, strnlen(folder, sizeof folder));
  return result;
}

bool ReadServerLimits(const char* config_file, ServerLimits* limits, std::string* problem) {
  // A local copy takes whatever a failing reader has partly written, keeping it out of *limits.
  ConfigValues values;
  if (const int32_t result = ReadConfigValues(config_file, &values); result != 0) {
    *problem = ErrorText(result);
    return false;
  }
  std::optional<ServerLimits> checked = LimitsFromValues(values, problem);
  if (!checked) return false;
  *limits = std::move(*checked);
  return true;
}

int32_t SetUpWithLimits(const ServerLimits& limits) {
  return X_SetupSubscriptionAPIV2(
      limits.max_subscribers, limits.max_record_fields, limits.timeout_minutes,
      limits.cache_file_size, limits.cache_folder.empty() ? nullptr : limits.cache_folder.c_str(),
      limits.stop_queuing_file_size);
}

}  // namespace krelsub
