// `krelsub server [SECONDS] [--sweep SECONDS]`: a simulated historian
// server. It sets a region up and reports changes of records 0..999, fields
// 1..4, at a steady rate, waking subscribers every millisecond, for SECONDS
// or until Ctrl-C. Like a real server it sweeps out subscribers that have
// not read for longer than their time-out, every 10 s unless --sweep says
// otherwise (0: never). Run `krelsub watch NAME 5:1 5:2` in another
// terminal to see changes.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "commands.h"
#include "logic/demo_value_block.h"
#include "logic/server_options.h"
#include "progress_line.h"
#include "tool_support.h"

namespace krelsub {
namespace {

constexpr uint32_t kMaxSubscribers = 32;
constexpr uint32_t kMaxPairs = 4096;
constexpr uint32_t kTimeoutMinutes = 30;
constexpr uint32_t kCacheFileUnits = 1024;
constexpr int32_t kRecords = 1000;
constexpr int32_t kFields = 4;
// About one change per pair and second.
constexpr uint32_t kRate = 4000;
constexpr int64_t kWakeIntervalNs = 1'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;

// splitmix64, for a cheap reproducible choice of pairs.
uint64_t NextRandom(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

_XUSTS Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return _XUSTS{static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec / 1000)};
}

std::string SweepsText(uint32_t sweep_seconds, uint64_t sweeps) {
  if (sweep_seconds == 0) return "";
  return ", " + Grouped(sweeps) + (sweeps == 1 ? " sweep" : " sweeps");
}

}  // namespace

int RunServer(int argc, char** argv) {
  const std::optional<ServerOptions> options = ParseServerOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: krelsub server [SECONDS] [--sweep SECONDS]\n");
    return 2;
  }
  const uint32_t seconds = options->run_seconds;
  const uint32_t sweep_seconds = options->sweep_seconds;
  CatchStopSignals();
  const int32_t setup =
      X_SetupSubscriptionAPI(kMaxSubscribers, kMaxPairs, kTimeoutMinutes, kCacheFileUnits, nullptr);
  if (setup != 0) {
    std::fprintf(stderr, "krelsub server: set-up failed: %s\n", ErrorText(setup).c_str());
    return 1;
  }
  const std::string sweeping = sweep_seconds == 0
                                   ? "no sweeps"
                                   : "sweeping every " + Grouped(sweep_seconds) + " s";
  std::printf("krelsub server: changing records 0..%d, fields 1..%d, %s times a second, %s; %s\n",
              kRecords - 1, kFields, Grouped(kRate).c_str(), sweeping.c_str(),
              seconds == 0 ? "Ctrl-C ends" : ("for " + std::to_string(seconds) + " s").c_str());
  std::fflush(stdout);

  std::vector<int32_t> counters(static_cast<size_t>(kRecords * kFields), 0);
  uint64_t random_state = 1;
  uint64_t changes = 0, reported = 0, wake_calls = 0, sweeps = 0, failures = 0;
  int32_t first_failure = 0;
  bool pending = false;
  ProgressLine progress;
  const int64_t start = MonotonicNanos();
  int64_t last_wake = start;
  int64_t next_progress = start + kSecondNs;
  const int64_t sweep_interval = static_cast<int64_t>(sweep_seconds) * kSecondNs;
  int64_t next_sweep = start + sweep_interval;
  const int64_t end = seconds == 0 ? INT64_MAX : start + static_cast<int64_t>(seconds) * kSecondNs;
  while (!StopRequested()) {
    const int64_t now = MonotonicNanos();
    if (now >= end) break;
    const auto due = static_cast<uint64_t>(static_cast<double>(now - start) * kRate / 1e9);
    while (changes < due) {
      const uint64_t r = NextRandom(&random_state);
      const auto record = static_cast<int32_t>(r % kRecords);
      const auto field = static_cast<int32_t>(1 + (r >> 32) % kFields);
      const int32_t value = ++counters[static_cast<size_t>(record * kFields + field - 1)];
      ++changes;
      if (X_IsSubscribed(record, field, 1) != 1) continue;
      demo::DemoValueBlock block = demo::MakeDemoValue(value, record, 0);
      const int32_t result =
          X_ProcessSubscriptionData(_IDANDFT{record, field}, demo::kDemoDataType, &block, Now());
      if (result != 0 && failures++ == 0) first_failure = result;
      ++reported;
      pending = true;
    }
    if (pending && now - last_wake >= kWakeIntervalNs) {
      X_WakeUpSubscribers();
      ++wake_calls;
      last_wake = now;
      pending = false;
    }
    if (sweep_interval > 0 && now >= next_sweep) {
      X_CleanupSubscribers();
      ++sweeps;
      // From now, not from the last due time: a server held up never sweeps
      // twice in a row to catch up.
      next_sweep = now + sweep_interval;
    }
    if (now >= next_progress) {
      progress.Show("  " + std::to_string((now - start) / kSecondNs) + " s  " +
                    Grouped(changes) + " changes, " + Grouped(reported) +
                    " of them on subscribed records, " + Grouped(wake_calls) + " wake-up calls" +
                    SweepsText(sweep_seconds, sweeps));
      next_progress += kSecondNs;
    }
    const timespec pause{0, 200'000};
    nanosleep(&pause, nullptr);
  }
  if (pending) X_WakeUpSubscribers();
  progress.Finish();
  X_EndSubscriptionAPI();
  std::printf("krelsub server: %s changes, %s on subscribed records, %s wake-up calls%s\n",
              Grouped(changes).c_str(), Grouped(reported).c_str(), Grouped(wake_calls).c_str(),
              SweepsText(sweep_seconds, sweeps).c_str());
  if (failures > 0) {
    std::printf("krelsub server: %s updates failed, first with %s\n", Grouped(failures).c_str(),
                ErrorText(first_failure).c_str());
    return 1;
  }
  return 0;
}

}  // namespace krelsub
