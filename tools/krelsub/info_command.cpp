// `krelsub info [--json]`: attaches to the running region and prints its
// limits and use, as X_GetSubscriptionInfoV2 gives them. Attaching creates
// nothing: without a server there is no region, and the command says so.
#include <cstdio>
#include <cstring>
#include <string>

#include "KrelSubAPI.h"
#include "command_help.h"
#include "commands.h"
#include "logic/region_info_text.h"
#include "tool_support.h"

namespace krelsub {

int RunInfo(int argc, char** argv) {
  const bool json = argc == 1 && std::strcmp(argv[0], "--json") == 0;
  if (argc > 1 || (argc == 1 && !json)) {
    return UsageError("info", argc == 1 && argv[0][0] == '-'
                                  ? "unknown option '" + std::string(argv[0]) + "'"
                                  : "takes no argument but --json");
  }
  tagKrelSubscriptionInfoV2 info{};
  if (const int32_t result = X_GetSubscriptionInfoV2(&info); result != 0) {
    PrintFailure("info", "statistics", result);
    return 1;
  }
  const std::string text = json ? RegionInfoJson(info) : RegionInfoText(info);
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace krelsub
