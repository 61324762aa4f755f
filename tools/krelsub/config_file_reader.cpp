#include "config_file_reader.h"

#include <cstring>
#include <vector>

#include "KrelSubAPI.h"

namespace krelsub {

#if defined(KRELSUB_HAVE_CONFIG_READER)

bool ConfigReaderAvailable() { return true; }

int32_t ReadConfigFile(const std::string& file, ConfigFileValues* values) {
  // The reader writes at most 260 bytes into the path's buffer; more room
  // costs nothing.
  std::vector<char> path(4096, '\0');
  const int32_t result = X_ReadMORVALConfigV2(
      file.c_str(), &values->max_subscribers, &values->max_record_fields, &values->timeout,
      &values->cache_file_size, path.data(), &values->stop_queuing_file_size);
  if (result == 0) values->cache_file_path.assign(path.data(), strnlen(path.data(), path.size()));
  return result;
}

#else

bool ConfigReaderAvailable() { return false; }

// Not reached: the server asks ConfigReaderAvailable first.
int32_t ReadConfigFile(const std::string&, ConfigFileValues*) { return -2033; }

#endif

}  // namespace krelsub
