// `krelsub watch NAME REC:FIELD...`: subscribes under NAME to the pairs and
// prints one line per collect, the time and the changed pairs, until
// Ctrl-C, which unsubscribes.
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "command_help.h"
#include "commands.h"
#include "logic/pair_text.h"
#include "logic/subscription_name.h"
#include "tool_support.h"

namespace krelsub {
namespace {

// Short, so that Ctrl-C is noticed soon whatever the library does with an
// interrupted wait.
constexpr uint32_t kWaitMs = 200;

// Local wall-clock time as HH:MM:SS.mmm. The division truncates, so 7,900,000 ns prints as .007.
std::string LocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, now.tv_nsec / 1'000'000);
  return text;
}

std::string PairName(const _IDANDFT& p) {
  return std::to_string(p.RecordId) + ":" + std::to_string(p.FieldTag);
}

// Prints what changed; returns 0 or the failing result code.
int32_t PrintChanges(int32_t handle) {
  _IDANDFT* pairs = nullptr;
  int16_t* codes = nullptr;
  int32_t count = 0;
  const int32_t result = X_GetChangedFields(handle, &pairs, &count, &codes);
  // An empty collect prints nothing and counts as success; the buffers are only read and freed
  // when count is above zero.
  if (result != 0 || count == 0) return result;
  std::string line = LocalTime();
  for (int32_t i = 0; i < count; ++i) line += " " + PairName(pairs[i]);
  std::printf("%s\n", line.c_str());
  // Flushed per line so that a reader on a pipe sees each change at once, not when the stdio
  // buffer fills.
  std::fflush(stdout);
  // Both buffers are released before either code is looked at, so a failure on the first does not
  // leak the second. If both fail, the code for the pairs is returned.
  const int32_t freed_pairs = X_FreeDataBuffer(handle, pairs);
  const int32_t freed_codes = X_FreeDataBuffer(handle, codes);
  return freed_pairs != 0 ? freed_pairs : freed_codes;
}

// Reports the failure and gives the exit status 1. Callers pass handle 0 when no subscription is
// left to end: after a failed subscribe, or when the unsubscribe itself failed. The clean-up's own
// result is ignored so that the first error is the one reported.
int Failed(const char* what, int32_t code, int32_t handle) {
  PrintFailure("watch", what, code);
  if (handle > 0) X_Unsubscribe(handle);
  return 1;
}

}  // namespace

int RunWatch(int argc, char** argv) {
  if (argc < 2) {
    return UsageError("watch", argc == 0 ? "NAME and at least one RECORD:FIELD are missing"
                                         : "at least one RECORD:FIELD is missing");
  }
  const char* name = argv[0];
  if (const std::string problem = SubscriptionNameProblem(name); !problem.empty()) {
    return UsageError("watch", problem);
  }
  // All arguments are parsed before anything is subscribed, so a malformed pair can return at once
  // with nothing to undo.
  std::vector<_IDANDFT> pairs;
  for (int i = 1; i < argc; ++i) {
    const std::optional<demo::Pair> pair = ParsePairText(argv[i]);
    if (!pair) {
      return UsageError("watch", "'" + std::string(argv[i]) +
                                     "' is not RECORD:FIELD (two decimal numbers)");
    }
    pairs.push_back(_IDANDFT{pair->record, pair->field});
  }
  // Installed before subscribing, so that a Ctrl-C from here on still reaches the unsubscribe
  // below instead of killing the process with the subscription in place.
  CatchStopSignals();
  std::vector<int16_t> masks(pairs.size(), 0);
  std::vector<int32_t> results(pairs.size(), 0);
  int32_t handle = 0;
  const int32_t subscribed = X_Subscribe(pairs.data(), static_cast<int32_t>(pairs.size()), 0,
                                         masks.data(), 0, results.data(), name, 0, &handle);
  if (subscribed != 0) return Failed("subscribe", subscribed, 0);
  std::string watched;
  // A successful subscribe can still refuse single pairs, each with its own code in results. Those
  // are reported and the rest are watched.
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (results[i] == 0) {
      watched += " " + PairName(pairs[i]);
    } else {
      std::fprintf(stderr, "krelsub watch: pair %s not added: %s\n", PairName(pairs[i]).c_str(),
                   ErrorText(results[i]).c_str());
    }
  }
  // With each pair refused there is nothing to wait for, but the subscription exists and has to be
  // ended.
  if (watched.empty()) {
    X_Unsubscribe(handle);
    return 1;
  }
  std::printf("watching as %s (handle %d):%s; Ctrl-C ends\n", name, handle, watched.c_str());
  std::fflush(stdout);

  while (!StopRequested()) {
    const int32_t woken = X_WaitForUpdate(handle, kWaitMs);
    // A time-out is the normal idle case; going round again rechecks the stop flag, at least about
    // every 200 ms.
    if (woken == kWaitTimedOut) continue;
    if (woken != 0) return Failed("wait", woken, handle);
    if (const int32_t result = PrintChanges(handle); result != 0) {
      return Failed("collect", result, handle);
    }
  }
  const int32_t ended = X_Unsubscribe(handle);
  if (ended != 0) return Failed("unsubscribe", ended, 0);
  std::printf("unsubscribed %s\n", name);
  return 0;
}

}  // namespace krelsub
