// `krelsub layout`: the region's size and section offsets, as the server
// wrote them and as a second, separately started process reads them.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KrelSubAPI.h"
#include "command_help.h"
#include "logic/arg_list.h"
#include "logic/region_size.h"
#include "logic/server_options.h"
#include "region/SharedMemory.h"
#include "region/region_layout.h"
#include "tool_support.h"

namespace krelsub {
namespace {

constexpr char kSegmentName[] = "Global\\KRELIUM_SUBSCRIPTION";

// Server and reader print through the same format, so their rows compare column by column. A name
// over eight characters, such as "pid 12345", shifts its row to the right.
void PrintHeader(const char* who, const KrelSubscriptionHeader* h) {
  std::printf("%-8s size %10u  subscriber bitmap %10u  subscriber slots %10u  "
              "field bitmap %10u  field slots %10u  limits %u x %u\n",
              who, h->TotalReservedMem, h->SubscriberBitsMapPtr, h->SubscriberListPointer,
              h->FieldBitsMapPointer, h->FieldListPointer, h->MaxSubscribers,
              h->MaxRecordFieldPairs);
}

}  // namespace

int RunLayout(int argc, char** argv) {
  uint32_t s = 100, p = 1000;
  // Refused before parsing, because the two Word calls below treat each number as optional: S
  // alone would silently go with the default P of 1000.
  if (argc == 1) return UsageError("layout", "S and P come together: give both or neither");
  ArgList args(argc, argv);
  if (args.More()) args.Word("S", 1, kMaxServerSubscribers, &s);
  if (args.More()) args.Word("P", 1, UINT32_MAX, &p);
  args.Unexpected();
  if (args.failed()) return UsageError("layout", args.error());
  // Each number can be within its own range while the pair of them does not fit a region, so they
  // are checked together before anything is set up.
  if (const std::string problem = RegionFitProblem(s, p, PageSize()); !problem.empty()) {
    return UsageError("layout", problem);
  }
  const int32_t result = X_SetupSubscriptionAPI(s, p, 30, 1024, nullptr);
  if (result != 0) {
    std::fprintf(stderr, "krelsub layout: set-up failed: %s\n", ErrorText(result).c_str());
    return 1;
  }
  std::printf("region for S = %u, P = %u\n", s, p);
  PrintHeader("server", reinterpret_cast<const KrelSubscriptionHeader*>(g_BaseAddress));
  // Output to a pipe or file is buffered in full, so without this flush the reader's row could
  // come out before the server's.
  std::fflush(stdout);

  // The reader has to run while the region is still set up. Its status becomes the command's, and
  // the region is ended whatever that status is.
  const int status = RunSelf({"layout-reader"});
  X_EndSubscriptionAPI();
  return status;
}

// Runs in the process that RunLayout starts and attaches by name on its own. g_BaseAddress is used
// only between a successful Initialize and Uninitialize.
int RunLayoutReader(int, char**) {
  SharedMemory segment;
  const uint32_t result = segment.Initialize(kSegmentName);
  if (result != 0) {
    std::fprintf(stderr, "krelsub: attach failed: %s\n",
                 ErrorText(static_cast<int32_t>(result)).c_str());
    return 1;
  }
  std::string who = "pid " + std::to_string(getpid());
  PrintHeader(who.c_str(), reinterpret_cast<const KrelSubscriptionHeader*>(g_BaseAddress));
  segment.Uninitialize();
  return 0;
}

}  // namespace krelsub
