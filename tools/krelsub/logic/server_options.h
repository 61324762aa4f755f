// The arguments of `krelsub server [SECONDS] [--sweep SECONDS]`.
#pragma once

#include <cstdint>
#include <optional>

namespace krelsub {

struct ServerOptions {
  // How long to run; 0 runs until Ctrl-C.
  uint32_t run_seconds = 0;
  // Seconds between sweeps of timed-out subscribers; 0 never sweeps.
  uint32_t sweep_seconds = 10;
};

// The options in argv[0..argc), in any order; nothing for an unknown
// option, a missing or non-numeric value, or SECONDS given twice.
std::optional<ServerOptions> ParseServerOptions(int argc, const char* const* argv);

}  // namespace krelsub
