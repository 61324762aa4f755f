// The arguments of `krelsub server`: how long to run, where the region's
// limits come from (a configuration file, flags, or both: a flag wins over
// the file), how fast to change fields and how often to sweep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "logic/server_limits.h"

namespace krelsub {

// What set-up is given. The defaults are those of the server without a
// configuration file.
struct SetupLimits {
  uint32_t subscribers = 32;
  uint32_t pairs = 4096;
  // Minutes.
  uint32_t timeout = 30;
  // Units of 1024 bytes.
  uint32_t cache_size = 1024;
  // Empty: the library's default folder.
  std::string cache_folder;
  // Units of 1024 bytes.
  uint32_t stop_queuing = 2'097'152;
};

// Which limits a flag gave, so that they win over a configuration file.
struct GivenLimits {
  bool subscribers = false;
  bool pairs = false;
  bool timeout = false;
  bool cache_size = false;
  bool cache_folder = false;
  bool stop_queuing = false;
};

struct ServerOptions {
  // How long to run; 0 runs until Ctrl-C.
  uint32_t run_seconds = 0;
  // Seconds between sweeps of timed-out subscribers; 0 never sweeps.
  uint32_t sweep_seconds = 10;
  // Changes reported per second; 0 changes nothing.
  uint32_t rate = 4000;
  // Milliseconds between wake-up calls while changes wait for one.
  uint32_t wake_ms = 1;
  // The configuration file; empty when none was given.
  std::string config_file;
  SetupLimits limits;
  GivenLimits given;
};

// The ranges the flags take, checked before anything is made.
// Any count: the size of the region for S x P is the bound (RegionFitProblem).
inline constexpr uint32_t kMaxServerSubscribers = UINT32_MAX;
inline constexpr uint32_t kMaxServerRate = 10'000'000;
inline constexpr uint32_t kMaxServerWakeMs = 60'000;
inline constexpr uint32_t kMinCacheSize = 1024;
// What the region's header keeps of a cache folder: 259 bytes and a NUL.
inline constexpr size_t kMaxCacheFolderBytes = 259;

// The options in argv[0..argc), in any order; nothing for an unknown
// option, a missing, non-numeric or out-of-range value, or SECONDS given
// twice, with the reason in *error when it is not null. The region's size
// is not checked here (RegionFitProblem).
std::optional<ServerOptions> ParseServerOptions(int argc, const char* const* argv,
                                                std::string* error = nullptr);

// The limits a configuration file gave, laid under the flags: each limit a
// flag gave stays, every other one is the file's. Empty when every value
// used is one the server takes (the ranges of the flags), else what is
// wrong with the first that is not (`file` names it); nothing is changed
// then.
std::string MergeConfigLimits(const ConfigValues& from_file, const std::string& file,
                              ServerOptions* options);

}  // namespace krelsub
