// The server's reading of a configuration file, through the library's
// reader, X_ReadMORVALConfigV2.
#pragma once

#include <cstdint>
#include <string>

#include "logic/server_options.h"

namespace krelsub {

// Whether this build's library has the reader (the build looks for it in
// the public header).
bool ConfigReaderAvailable();
// Reads `file` into *values: 0, or the reader's result code (-2041 when
// the file does not enable subscriptions, -2033 when it does not load,
// -2032 for a number that is not one).
int32_t ReadConfigFile(const std::string& file, ConfigFileValues* values);

}  // namespace krelsub
