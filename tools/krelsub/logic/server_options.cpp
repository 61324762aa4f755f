#include "logic/server_options.h"

#include <cstring>

#include "logic/number_text.h"

namespace krelsub {

std::optional<ServerOptions> ParseServerOptions(int argc, const char* const* argv) {
  ServerOptions options;
  bool have_run_seconds = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sweep") == 0) {
      if (i + 1 == argc || !ParseUnsigned(argv[i + 1], &options.sweep_seconds)) {
        return std::nullopt;
      }
      ++i;
    } else if (!have_run_seconds && ParseUnsigned(argv[i], &options.run_seconds)) {
      have_run_seconds = true;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace krelsub
