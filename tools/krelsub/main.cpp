// krelsub: a command-line tool over libKrelSubAPI.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* help;
};

const Command kCommands[] = {
    {"demo", krelsub::RunDemo, "[SECONDS [RATE]] run the main job: a server and subscriber "
                               "processes, then a summary and a check that nothing was lost"},
    {"server", krelsub::RunServer, "[SECONDS] [--sweep SECONDS] a simulated historian server "
                                   "changing records 0..999, fields 1..4, until Ctrl-C, and "
                                   "sweeping out timed-out subscribers (every 10 s; 0: never)"},
    {"watch", krelsub::RunWatch, "NAME REC:FIELD... subscribe and print changes until Ctrl-C"},
    {"info", krelsub::RunInfo, "[--json] the running region's limits and use"},
    {"dump", krelsub::RunDump, "[--used] the running region as text (--used: slots in use only)"},
    {"save", krelsub::RunSave, "FILE save the running region's image to FILE"},
    {"bridge", krelsub::RunBridge, "--broker URL --group G --node N PAIRS... send changed values to an MQTT broker as Sparkplug B (--help)"},
    {"config", krelsub::RunConfig, "FILE read a configuration file and print what a server would use"},
    {"layout", krelsub::RunLayout, "[S P] set a region up and print its layout, as laid out "
                                   "and as a second process reads it"},
    {"setup", krelsub::RunLayout, "[S P] the same as layout"},
    {"layout-reader", krelsub::RunLayoutReader, nullptr},
    {"demo-subscriber", krelsub::RunDemoSubscriber, nullptr},
};

int Usage() {
  std::fprintf(stderr, "usage: krelsub COMMAND [ARGS]\n");
  for (const Command& c : kCommands) {
    if (c.help != nullptr) std::fprintf(stderr, "  %-8s %s\n", c.name, c.help);
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  for (const Command& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "krelsub: unknown command '%s'\n", argv[1]);
  return Usage();
}
