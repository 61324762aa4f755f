// A server's set-up from a configuration file, for `krelsub config` and
// `krelsub server`.
//
//   krelsub::ServerLimits limits;
//   std::string problem;
//   if (!krelsub::ReadServerLimits(path, &limits, &problem)) { print problem; exit 1 }
//   const int32_t setup = krelsub::SetUpWithLimits(limits);
#pragma once

#include <cstdint>
#include <string>

#include "logic/server_limits.h"

namespace krelsub {

// Reads `config_file` with X_ReadMORVALConfigV2 into *values, as the
// reader gives them: 0, or the reader's result code (*values may then be
// partly written).
int32_t ReadConfigValues(const char* config_file, ConfigValues* values);

// Reads `config_file` with X_ReadMORVALConfigV2 into *limits. False, with
// *limits untouched, when the reader fails (*problem is then its code and
// the library's message for it, as ErrorText gives them) or a setting is
// negative (*problem names it).
bool ReadServerLimits(const char* config_file, ServerLimits* limits, std::string* problem);

// X_SetupSubscriptionAPIV2 with `limits`; an empty folder is passed as
// NULL, set-up's default. Returns set-up's result.
int32_t SetUpWithLimits(const ServerLimits& limits);

}  // namespace krelsub
