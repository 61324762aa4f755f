// krelsub: a command-line tool over libKrelSubAPI.
//
// Adding a command is one line in kCommands (name, function, one-line
// summary that begins with its arguments) and its reference: a text in
// command_help.cpp, or the command's own answer to `--help` (printed on
// standard output, beginning with "usage: krelsub NAME", exit status 0).
// `COMMAND --help`, `COMMAND -h` and `help COMMAND` then all give it.
#include <cstdio>
#include <cstring>
#include <string>

#include "command_help.h"
#include "commands.h"

namespace {

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  // Its arguments, then what it does; nullptr for the tool's own internal
  // commands, which no listing shows.
  const char* help;
};

const Command kCommands[] = {
    {"demo", krelsub::RunDemo, "[SECONDS [RATE]] run the main job: a server and subscriber "
                               "processes, then a summary and a check that nothing was lost"},
    {"server", krelsub::RunServer, "[SECONDS] [--config FILE] [--rate N] [--wake MS] [--sweep SECONDS] ... "
                                   "a simulated historian server changing records 0..999, "
                                   "fields 1..4, until Ctrl-C; SIGUSR1 saves"},
    {"watch", krelsub::RunWatch, "NAME REC:FIELD... subscribe and print changes until Ctrl-C"},
    {"info", krelsub::RunInfo, "[--json] the running region's limits and use"},
    {"dump", krelsub::RunDump, "[--used] the running region as text (--used: slots in use only)"},
    {"save", krelsub::RunSave, "FILE save the running region's image to FILE"},
    {"bridge", krelsub::RunBridge, "--broker URL --group G --node N PAIRS... send changed values to an MQTT broker as Sparkplug B (--help)"},
    {"config", krelsub::RunConfig, "FILE read a configuration file and print what a server would use"},
    {"layout", krelsub::RunLayout, "[S P] set a region up and print its layout, as laid out "
                                   "and as a second process reads it"},
    {"setup", krelsub::RunLayout, "[S P] the same as layout"},
    {"check", krelsub::RunCheck, "[--strict] [FILE] validate the running region, or a saved "
                                 "subscriptions file: exit 0 clean, 1 damaged"},
    {"stress", krelsub::RunStress, "[--minutes N | --seconds N] the crash test: kill processes at "
                                   "random, check nothing was lost or corrupted"},
    {"stress-server", krelsub::RunStressServer, nullptr},
    {"stress-subscriber", krelsub::RunStressSubscriber, nullptr},
    {"stress-remove", krelsub::RunStressRemove, nullptr},
    {"bench", krelsub::RunBenchmarks, "[e2e | NAME...] [--list] [--smoke] [--json FILE] "
                                      "[--plot DIR] run the benchmarks built beside this "
                                      "krelsub; a table of every figure beside its peer's"},
    {"help", krelsub::RunHelp, "[COMMAND] the list of commands, or one command's reference"},
    {"layout-reader", krelsub::RunLayoutReader, nullptr},
    {"demo-subscriber", krelsub::RunDemoSubscriber, nullptr},
};

const Command* FindCommand(const char* name) {
  for (const Command& c : kCommands) {
    if (std::strcmp(name, c.name) == 0) return &c;
  }
  return nullptr;
}

bool IsHelpFlag(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// The summary with a line break before each run of text that would pass
// 79 columns, indented under the summary's start.
void PrintWrapped(FILE* out, const char* text, size_t indent) {
  const size_t width = 79;
  size_t column = indent;
  const char* at = text;
  while (*at != '\0') {
    const char* space = std::strchr(at, ' ');
    const size_t word = space != nullptr ? static_cast<size_t>(space - at) : std::strlen(at);
    if (column > indent && column + 1 + word > width) {
      std::fprintf(out, "\n%*s", static_cast<int>(indent), "");
      column = indent;
    } else if (column > indent) {
      std::fputc(' ', out);
      ++column;
    }
    std::fwrite(at, 1, word, out);
    column += word;
    at += word;
    while (*at == ' ') ++at;
  }
  std::fputc('\n', out);
}

void PrintCommandList(FILE* out) {
  std::fprintf(out, "usage: krelsub COMMAND [ARGS]\n\ncommands:\n");
  for (const Command& c : kCommands) {
    if (c.help == nullptr) continue;
    std::fprintf(out, "  %-8s ", c.name);
    PrintWrapped(out, c.help, 11);
  }
}

// `krelsub CMD --help`: the command's reference from command_help.cpp, or,
// for a command that keeps its reference itself, what it answers to
// `--help`.
int PrintCommandHelp(const Command& c) {
  if (const char* text = krelsub::CommandHelp(c.name)) {
    std::fputs(text, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  char flag[] = "--help";
  char* args[] = {flag, nullptr};
  return c.run(1, args);
}

// To standard error: the one-line hint after a wrong command.
int CommandUsage() {
  PrintCommandList(stderr);
  std::fprintf(stderr, "\n`krelsub help COMMAND` or `krelsub COMMAND --help` says more.\n");
  return 2;
}

}  // namespace

namespace krelsub {

int RunHelp(int argc, char** argv) {
  if (argc == 0) {
    PrintCommandList(stdout);
    std::printf("\n%s", ToolHelpFooter());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // `help --help` is help's own reference, as for every other command.
  const Command* c = argc == 1 ? FindCommand(IsHelpFlag(argv[0]) ? "help" : argv[0]) : nullptr;
  if (c == nullptr || c->help == nullptr) {
    return UsageError("help", argc == 1 ? "no command '" + std::string(argv[0]) + "'"
                                        : "one COMMAND at most");
  }
  return PrintCommandHelp(*c);
}

}  // namespace krelsub

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "krelsub: no command given\n");
    return CommandUsage();
  }
  if (IsHelpFlag(argv[1])) return krelsub::RunHelp(argc - 2, argv + 2);
  const Command* c = FindCommand(argv[1]);
  if (c == nullptr) {
    std::fprintf(stderr, "krelsub: unknown command '%s'\n", argv[1]);
    return CommandUsage();
  }
  if (c->help != nullptr && c->run != krelsub::RunHelp) {
    for (int i = 2; i < argc; ++i) {
      if (IsHelpFlag(argv[i])) return PrintCommandHelp(*c);
    }
  }
  return c->run(argc - 2, argv + 2);
}
