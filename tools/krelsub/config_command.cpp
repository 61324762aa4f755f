// `krelsub config FILE`: reads a configuration file as the server would
// and prints the limits it would set up with. Nothing is set up: the
// command needs no region and leaves none.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "logic/json_text.h"
#include "server_config.h"

namespace krelsub {
namespace {

constexpr char kUsage[] = "usage: krelsub config FILE\n";
constexpr char kHelp[] =
    "Reads the XML configuration file FILE (the element /MORVAL/Subscriptions, which\n"
    "must have Enabled=\"yes\") and prints the limits a server would set up with,\n"
    "the defaults included. Exit status: 0 read, 1 refused (the reason on standard\n"
    "error), 2 usage.\n";

}  // namespace

int RunConfig(int argc, char** argv) {
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // "--" lets a file whose name begins with '-' be named.
  const bool separated = argc == 2 && std::strcmp(argv[0], "--") == 0;
  if (!separated && (argc != 1 || argv[0][0] == '-')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* file = argv[separated ? 1 : 0];
  ServerLimits limits;
  std::string problem;
  if (!ReadServerLimits(file, &limits, &problem)) {
    std::fprintf(stderr, "krelsub config: %s: %s\n", JsonQuoted(file).c_str(), problem.c_str());
    return 1;
  }
  const std::string text =
      "configuration " + JsonQuoted(file) + "\n" + ServerLimitsText(limits);
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace krelsub
