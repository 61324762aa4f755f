// `krelsub dump [--used]`: attaches to the running region and prints it as
// text, as X_DumpSubscriptionMemory does. The library prints every bitmap
// word, which for a large region is many thousand lines of free slots;
// --used leaves out the words with no slot in use. Attaching creates
// nothing: without a server there is no region, and the command says so.
#include <cstdio>
#include <cstring>

#include "KrelSubAPI.h"
#include "commands.h"
#include "tool_support.h"

namespace krelsub {
namespace {

constexpr const char kUsage[] = "usage: krelsub dump [--used] [--help]\n";

constexpr const char kHelp[] =
    "\n"
    "Prints the running subscription region as text on standard output, as\n"
    "X_DumpSubscriptionMemory does: the header, the records that have pairs,\n"
    "the subscriber bitmap, the subscriptions, the field bitmap and the pairs,\n"
    "in that order. The region is read in slices under its mutex and nothing\n"
    "in it is changed. The region is the one of KREL_IPC_PREFIX, as for the\n"
    "other commands.\n"
    "\n"
    "  --used   leave out the bitmap words whose slots are all free (in the\n"
    "           field bitmap, whole rows of eight words) and say how many\n"
    "           were left out, so that the text grows with what is in use,\n"
    "           not with the region's limits; every other line is as without\n"
    "  --help   print this text on standard output and exit\n"
    "\n"
    "Exit status: 0 when the dump was printed, also when it ends early on a\n"
    "damaged or changing header (its last line, \"Dump stopped: ...\" or\n"
    "\"Dump cut short: ...\", says why; `krelsub check` judges damage); 1 when\n"
    "it failed: no region, or its mutex could not be taken (the code and the\n"
    "library's message for it on standard error), or standard output could\n"
    "not be written; 2 for a usage error (unknown arguments).\n";

}  // namespace

int RunDump(int argc, char** argv) {
  bool used = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--used") == 0) {
      used = true;
      continue;
    }
    std::fprintf(stderr, "krelsub dump: unknown argument '%s'\n%s", argv[i], kUsage);
    return 2;
  }
  const int32_t result = used ? X_DumpSubscriptionMemoryInUse() : X_DumpSubscriptionMemory();
  // The library wrote through stdout; a failed write (a full disk, a
  // closed pipe) must not pass for a dump.
  const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (result != 0) {
    PrintFailure("dump", "dumping", result);
    return 1;
  }
  if (!written) {
    std::fprintf(stderr, "krelsub dump: the dump could not be written to standard output\n");
    return 1;
  }
  return 0;
}

}  // namespace krelsub
