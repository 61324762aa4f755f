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

int RunDump(int argc, char** argv) {
  const bool used = argc == 1 && std::strcmp(argv[0], "--used") == 0;
  if (argc > 1 || (argc == 1 && !used)) {
    std::fprintf(stderr, "usage: krelsub dump [--used]\n");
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
  return written ? 0 : 1;
}

}  // namespace krelsub
