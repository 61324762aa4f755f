// `krelsub server [SECONDS] [OPTIONS]`: a simulated historian server. It
// sets a region up, with limits from a configuration file and flags, and
// reports changes of records 0..999, fields 1..4, at a steady rate, waking
// subscribers every millisecond (or --wake), for SECONDS or until Ctrl-C. Like a real
// server it sweeps out subscribers that have not read for longer than
// their time-out, every 10 s unless --sweep says otherwise (0: never), and
// saves the subscriptions when asked to with SIGUSR1. Run `krelsub watch
// NAME 5:1 5:2` in another terminal to see changes.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "command_help.h"
#include "commands.h"
#include "logic/demo_value_block.h"
#include "logic/region_size.h"
#include "logic/save_target.h"
#include "logic/server_options.h"
#include "progress_line.h"
#include "server_config.h"
#include "tool_support.h"

namespace krelsub {
namespace {

constexpr int32_t kRecords = 1000;
constexpr int32_t kFields = 4;
constexpr int64_t kMillisecondNs = 1'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int32_t kNotEnabled = -2041;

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

std::string Counted(uint64_t n, const char* one, const char* many) {
  return Grouped(n) + " " + (n == 1 ? one : many);
}

std::string SweepsText(uint32_t sweep_seconds, uint64_t sweeps) {
  if (sweep_seconds == 0) return "";
  return ", " + Counted(sweeps, "sweep", "sweeps");
}

std::string SavesText(uint64_t saves) {
  return saves == 0 ? "" : ", " + Counted(saves, "save", "saves");
}

volatile sig_atomic_t g_save_requests = 0;

void OnSaveSignal(int) { g_save_requests = g_save_requests + 1; }

void CatchSaveSignal() {
  struct sigaction action{};
  action.sa_handler = OnSaveSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
}

// Lays the file's limits under the flags; 0, or the exit status after a
// message.
int ApplyConfigFile(ServerOptions* options) {
  const std::string& file = options->config_file;
  ConfigValues values;
  const int32_t result = ReadConfigValues(file.c_str(), &values);
  if (result == kNotEnabled) {
    std::fprintf(stderr, "krelsub server: %s does not enable subscriptions (Enabled=\"yes\" on "
                         "/MORVAL/Subscriptions): %s\n", file.c_str(), ErrorText(result).c_str());
    return 1;
  }
  if (result != 0) {
    std::fprintf(stderr, "krelsub server: %s: %s\n", file.c_str(), ErrorText(result).c_str());
    return 1;
  }
  if (const std::string problem = MergeConfigLimits(values, file, options); !problem.empty()) {
    std::fprintf(stderr, "krelsub server: %s\n", problem.c_str());
    return 1;
  }
  return 0;
}

// One X_SaveSubscriptions, said on stdout when it saved and on stderr
// when it could not. True when a file was written.
bool SaveOnRequest(ProgressLine* progress) {
  progress->Finish();
  const char* group = std::getenv("TALVEN_GROUP_FOLDER_NAME");
  if (group == nullptr || *group == '\0') {
    std::fprintf(stderr, "krelsub server: nothing saved: TALVEN_GROUP_FOLDER_NAME is not set\n");
    return false;
  }
  const std::string file = LibrarySavedFile(group);
  if (!LibraryTakesSavedFile(group)) {
    std::fprintf(stderr, "krelsub server: nothing saved: %s is longer than the library's 255 "
                         "characters\n", file.c_str());
    return false;
  }
  // The library makes no folder; a server run from a fresh group folder
  // has no Subscriptions/ in it until something caches.
  const std::string folder = LibrarySavedFolder(group);
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "krelsub server: nothing saved: cannot make %s: %s\n", folder.c_str(),
                 std::strerror(errno));
    return false;
  }
  if (const int32_t result = X_SaveSubscriptions(); result != 0) {
    std::fprintf(stderr, "krelsub server: saving to %s failed: %s\n", file.c_str(),
                 ErrorText(result).c_str());
    return false;
  }
  std::printf("krelsub server: saved the subscriptions to %s\n", file.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int RunServer(int argc, char** argv) {
  std::string problem;
  std::optional<ServerOptions> parsed = ParseServerOptions(argc, argv, &problem);
  if (!parsed) return UsageError("server", problem);
  ServerOptions& options = *parsed;
  const bool from_file = !options.config_file.empty();
  if (from_file) {
    if (const int status = ApplyConfigFile(&options); status != 0) return status;
  }
  const SetupLimits& limits = options.limits;
  problem = RegionFitProblem(limits.subscribers, limits.pairs, PageSize());
  if (!problem.empty()) {
    // Limits from a file are a failure of the file, not of the command line.
    if (!from_file) return UsageError("server", problem);
    std::fprintf(stderr, "krelsub server: %s: %s\n", options.config_file.c_str(), problem.c_str());
    return 1;
  }
  const uint32_t seconds = options.run_seconds;
  const uint32_t sweep_seconds = options.sweep_seconds;
  const uint32_t rate = options.rate;
  const int64_t wake_interval = static_cast<int64_t>(options.wake_ms) * kMillisecondNs;
  CatchStopSignals();
  CatchSaveSignal();
  const int32_t setup = X_SetupSubscriptionAPIV2(
      limits.subscribers, limits.pairs, limits.timeout, limits.cache_size,
      limits.cache_folder.empty() ? nullptr : limits.cache_folder.c_str(), limits.stop_queuing);
  if (setup != 0) {
    std::fprintf(stderr, "krelsub server: set-up failed: %s\n", ErrorText(setup).c_str());
    return 1;
  }
  const std::string sweeping = sweep_seconds == 0
                                   ? "no sweeps"
                                   : "sweeping every " + Grouped(sweep_seconds) + " s";
  std::printf("krelsub server: changing records 0..%d, fields 1..%d, %s times a second, waking "
              "every %s ms, %s; %s\n",
              kRecords - 1, kFields, Grouped(rate).c_str(), Grouped(options.wake_ms).c_str(),
              sweeping.c_str(),
              seconds == 0 ? "Ctrl-C ends" : ("for " + std::to_string(seconds) + " s").c_str());
  tagKrelSubscriptionInfoV2 info{};
  if (X_GetSubscriptionInfoV2(&info) == 0) {
    std::printf("  region: %s subscribers of %s pairs (%s), time-out %u minutes, cache queues "
                "of %s units in %.*s; SIGUSR1 saves\n",
                Grouped(info.MaxSubscribers).c_str(), Grouped(info.MaxRecordFieldPairs).c_str(),
                ByteSize(info.TotalReservedMem).c_str(), info.Timeout,
                Grouped(info.CachedFileSize).c_str(),
                static_cast<int>(strnlen(info.CachedLocation, sizeof info.CachedLocation)),
                info.CachedLocation);
  }
  std::fflush(stdout);

  std::vector<int32_t> counters(static_cast<size_t>(kRecords * kFields), 0);
  uint64_t random_state = 1;
  uint64_t changes = 0, reported = 0, wake_calls = 0, sweeps = 0, saves = 0, failures = 0;
  int32_t first_failure = 0;
  sig_atomic_t saves_asked = 0;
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
    const auto due = static_cast<uint64_t>(static_cast<double>(now - start) * rate / 1e9);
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
    if (pending && now - last_wake >= wake_interval) {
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
    // Requests that came together are one save.
    if (g_save_requests != saves_asked) {
      saves_asked = g_save_requests;
      if (SaveOnRequest(&progress)) ++saves;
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
  std::printf("krelsub server: %s changes, %s on subscribed records, %s wake-up calls%s%s\n",
              Grouped(changes).c_str(), Grouped(reported).c_str(), Grouped(wake_calls).c_str(),
              SavesText(saves).c_str(), SweepsText(sweep_seconds, sweeps).c_str());
  if (failures > 0) {
    std::fprintf(stderr, "krelsub server: %s updates failed, first with %s\n",
                 Grouped(failures).c_str(), ErrorText(first_failure).c_str());
    return 1;
  }
  return 0;
}

}  // namespace krelsub
