// X_Unsubscribe of a subscription holding 1,000, 16,000 and 64,000 pairs,
// and X_Subscribe of the same and of 100,000 pairs, while a server process
// keeps reporting changes of pairs that the subscription and another one
// (the keeper, 64,000 pairs) both hold, waking subscribers every 1,000.
//
// Figures: the time of each call (median over repetitions) and per pair
// (target: linear, so per pair flat), and the longest wait of any single
// server call (X_ProcessSubscriptionData or X_WakeUpSubscribers) made while
// the call ran, with the p99.9 of those waits (target <= 1 ms). A quiet
// window with no subscriber call gives the server's own baseline.
//
// Checked: every per-pair result is 0; a new subscription collects only
// pairs it holds, and some; after all the churn the keeper still holds its
// 64,000 pairs and collects only those.
//
// --count sets the repetitions at 1,000 pairs (default 20; the larger
// sizes get proportionally fewer, at least one); --full also unsubscribes
// the 100,000 pairs and the keeper, and repeats the 100,000-pair
// subscribe three times.
//
//   build/bench/unsubscribe_bench [--count N] [--full] [--json]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "bench_procs.h"
#include "library_calls.h"

using namespace krel::bench;

namespace {

constexpr int kKeeperPairs = 64000;
constexpr int kLargestSubscribe = 100000;
constexpr int kUpdatesPerWake = 1000;
constexpr int kStride = 7919;
constexpr double kRoleTimeoutS = 180.0;

_IDANDFT PairOf(int g) { return _IDANDFT{1000 + g / 4, g % 4 + 1}; }

int IndexOf(const _IDANDFT& pair) {
  if (pair.RecordId < 1000 || pair.FieldTag < 1 || pair.FieldTag > 4) return -1;
  return (pair.RecordId - 1000) * 4 + pair.FieldTag - 1;
}

// What a window of server samples belongs to.
struct Group {
  const char* operation;
  int pairs;
};
constexpr Group kGroups[] = {
    {"none", 0},           {"quiet", 0},          {"unsubscribe", 1000},
    {"unsubscribe", 16000}, {"unsubscribe", 64000}, {"unsubscribe", 100000},
    {"subscribe", 1000},   {"subscribe", 16000},   {"subscribe", 64000},
    {"subscribe", 100000}};
constexpr int kGroupCount = sizeof kGroups / sizeof kGroups[0];
constexpr int kQuiet = 1;

int GroupOf(const char* operation, int pairs) {
  for (int i = 2; i < kGroupCount; ++i) {
    if (std::strcmp(kGroups[i].operation, operation) == 0 && kGroups[i].pairs == pairs) return i;
  }
  return 0;
}

constexpr int kMaxRepetitions = 1000;

struct GroupStats {
  // server side
  int64_t server_calls;
  int64_t server_max_ns;
  int64_t server_p999_ns;
  // subscriber side
  int32_t repetitions;
  int64_t call_ns[kMaxRepetitions];
};

struct Control {
  alignas(64) std::atomic<int32_t> window;
  alignas(64) std::atomic<int32_t> active_pairs;
  // batches the server has finished
  alignas(64) std::atomic<int64_t> batches;
  alignas(64) std::atomic<int> server_ready;
  std::atomic<int> subscriber_ready;
  std::atomic<int> stop;
  std::atomic<int> server_done;
  GroupStats groups[kGroupCount];
};

// ---- server ------------------------------------------------------------

int RunServer(Control* control, const char* cache_folder) {
  if (X_SetupSubscriptionAPI(4, kLargestSubscribe, 30, 1024, cache_folder) != 0) {
    Fail("X_SetupSubscriptionAPI");
  }
  control->server_ready.store(1);
  std::vector<std::vector<int64_t>> samples(kGroupCount);
  for (auto& s : samples) s.reserve(1 << 20);
  LongValue value{0, 0, 0, _XUSTS{0, 0}};
  int next = 0;
  // Each call is timed alone; it counts for a window when the window was
  // open when the call began or when it ended.
  auto timed = [&](auto&& call) {
    const int32_t before = control->window.load(std::memory_order_relaxed);
    const int64_t start = NowNs();
    call();
    const int64_t elapsed = NowNs() - start;
    const int32_t after = control->window.load(std::memory_order_relaxed);
    const int32_t group = before != 0 ? before : after;
    if (group != 0) samples[group].push_back(elapsed);
  };
  while (control->stop.load(std::memory_order_relaxed) == 0) {
    const int active = std::max(1, control->active_pairs.load(std::memory_order_relaxed));
    for (int i = 0; i < kUpdatesPerWake; ++i) {
      next = (next + kStride) % active;
      ++value.value;
      int32_t result = 0;
      timed([&] {
        result = X_ProcessSubscriptionData(PairOf(next), -19, &value, _XUSTS{1700000000, i});
      });
      if (result != 0) Fail("X_ProcessSubscriptionData");
    }
    timed([] { X_WakeUpSubscribers(); });
    control->batches.fetch_add(1, std::memory_order_release);
  }
  for (int g = 1; g < kGroupCount; ++g) {
    GroupStats& stats = control->groups[g];
    stats.server_calls = static_cast<int64_t>(samples[g].size());
    stats.server_p999_ns = static_cast<int64_t>(Percentile(samples[g], 0.999));
    stats.server_max_ns = samples[g].empty() ? 0 : samples[g].back();
  }
  control->server_done.store(1);
  X_EndSubscriptionAPI();
  return 0;
}

// ---- subscriber --------------------------------------------------------

int32_t Subscribe(const char* name, int count, int32_t* handle, int64_t* elapsed) {
  std::vector<_IDANDFT> pairs(count);
  for (int g = 0; g < count; ++g) pairs[g] = PairOf(g);
  std::vector<int16_t> masks(count, 0);
  std::vector<int32_t> results(count, 0);
  const int64_t start = NowNs();
  const int32_t result =
      X_Subscribe(pairs.data(), count, 0, masks.data(), 0, results.data(), name, 0, handle);
  *elapsed = NowNs() - start;
  if (result != 0) return result;
  for (int32_t r : results) {
    if (r != 0) return r;
  }
  return 0;
}

// Collects once; every pair must be one of [0, held), none twice.
int32_t CollectChecked(int32_t handle, int held, int32_t* count) {
  _IDANDFT* pairs = nullptr;
  int16_t* codes = nullptr;
  *count = 0;
  const int32_t result = X_GetChangedFields(handle, &pairs, count, &codes);
  if (result != 0) Fail("X_GetChangedFields", std::to_string(result));
  std::vector<uint8_t> seen(held, 0);
  for (int32_t i = 0; i < *count; ++i) {
    const int g = IndexOf(pairs[i]);
    if (g < 0 || g >= held) Fail("a collect reported a pair the subscription does not hold");
    if (seen[g]++) Fail("a collect reported a pair twice");
  }
  if (*count > 0) {
    X_FreeDataBuffer(handle, pairs);
    X_FreeDataBuffer(handle, codes);
  }
  return result;
}

// Waits until the server has finished `more` batches from now.
void AwaitBatches(Control* control, int64_t more) {
  const int64_t target = control->batches.load(std::memory_order_acquire) + more;
  if (!AwaitAtLeast(control->batches, target, kRoleTimeoutS)) Fail("the server stopped");
}

void Record(Control* control, int group, int64_t elapsed) {
  GroupStats& stats = control->groups[group];
  if (stats.repetitions < kMaxRepetitions) stats.call_ns[stats.repetitions++] = elapsed;
}

int RunSubscriber(Control* control, long repetitions_of_smallest, bool full) {
  int32_t keeper = 0;
  int64_t elapsed = 0;
  if (Subscribe("keeper", kKeeperPairs, &keeper, &elapsed) != 0) Fail("X_Subscribe keeper");
  control->active_pairs.store(1000);
  control->subscriber_ready.store(1);

  // The server's own waits, with nobody calling.
  control->window.store(kQuiet);
  usleep(200000);
  control->window.store(0);

  const int sizes[] = {1000, 16000, 64000};
  for (int size : sizes) {
    // Fewer repetitions of the larger ones: each costs more (at 64,000
    // pairs one is many seconds while the unsubscribe is quadratic).
    const long repetitions =
        std::max(1L, (repetitions_of_smallest * 1000 / size + 1) / 2);
    control->active_pairs.store(size);
    for (long r = 0; r < std::min<long>(repetitions, kMaxRepetitions); ++r) {
      int32_t handle = 0;
      control->window.store(GroupOf("subscribe", size));
      const int32_t subscribed = Subscribe("leaver", size, &handle, &elapsed);
      control->window.store(0);
      if (subscribed != 0) Fail("X_Subscribe", std::to_string(subscribed));
      Record(control, GroupOf("subscribe", size), elapsed);
      // The second batch the server finishes from now began after the
      // subscribe had returned, and every pair it changed is held.
      AwaitBatches(control, 2);
      int32_t count = 0;
      CollectChecked(handle, size, &count);
      if (count == 0) Fail("a new subscription collected nothing while its pairs changed");
      AwaitBatches(control, 1);
      control->window.store(GroupOf("unsubscribe", size));
      const int64_t start = NowNs();
      const int32_t result = X_Unsubscribe(handle);
      const int64_t took = NowNs() - start;
      control->window.store(0);
      if (result != 0) Fail("X_Unsubscribe", std::to_string(result));
      Record(control, GroupOf("unsubscribe", size), took);
    }
  }
  // The largest subscribe, over the keeper's pairs and more, while the
  // server changes the keeper's pairs.
  control->active_pairs.store(kKeeperPairs);
  for (int r = 0; r < (full ? 3 : 1); ++r) {
    int32_t handle = 0;
    control->window.store(GroupOf("subscribe", kLargestSubscribe));
    const int32_t subscribed = Subscribe("large", kLargestSubscribe, &handle, &elapsed);
    control->window.store(0);
    if (subscribed != 0) Fail("X_Subscribe of 100,000 pairs", std::to_string(subscribed));
    Record(control, GroupOf("subscribe", kLargestSubscribe), elapsed);
    AwaitBatches(control, 2);
    // Without --full the large subscription ends with the process: its
    // unsubscribe would take most of a minute.
    if (!full) break;
    control->window.store(GroupOf("unsubscribe", kLargestSubscribe));
    const int64_t start = NowNs();
    const int32_t result = X_Unsubscribe(handle);
    const int64_t took = NowNs() - start;
    control->window.store(0);
    if (result != 0) Fail("X_Unsubscribe of 100,000 pairs", std::to_string(result));
    Record(control, GroupOf("unsubscribe", kLargestSubscribe), took);
  }

  // The keeper's chains came through every claim and release next to them.
  int32_t total = 0;
  if (X_GetSubscribedRecordAndFields(keeper, nullptr, nullptr, 0, &total) != 0 ||
      total != kKeeperPairs) {
    Fail("the keeper no longer holds its pairs", std::to_string(total));
  }
  int32_t count = 0;
  CollectChecked(keeper, kKeeperPairs, &count);
  if (count == 0) Fail("the keeper collected nothing");
  control->stop.store(1);
  if (!AwaitAtLeast(control->server_done, 1, kRoleTimeoutS)) Fail("server did not finish");
  // The keeper (and the large subscription) end with the process unless
  // --full: they are 64,000 pairs each.
  if (full) X_Unsubscribe(keeper);
  return 0;
}

// ---- top process -------------------------------------------------------

struct Row {
  Config config;
  int group;
  double median_ns;
  int repetitions;
  GroupStats stats;
};

double Median(const GroupStats& stats) {
  std::vector<int64_t> v(stats.call_ns, stats.call_ns + stats.repetitions);
  return Percentile(v, 0.5);
}

int RunAll(const Options& options) {
  const std::string prefix = UseOwnIpcPrefix("unsub");
  TempFolder cache("unsub");
  TempFolder logs("unsub-logs");
  SharedBlock<Control> control;
  std::vector<Row> rows;
  const bool ok = RunEachConfig(options, logs.path(), [&](Config config) {
    control.Clear();
    const std::string fd = std::to_string(control.fd());
    std::vector<pid_t> roles{SpawnRole({"--role-server", fd, cache.path()})};
    if (!AwaitRolesReady(control->server_ready, 1, kRoleTimeoutS)) {
      KillRoles(roles);
      return false;
    }
    roles.push_back(SpawnRole(
        {"--role-subscriber", fd, std::to_string(options.count), options.full ? "1" : "0"}));
    if (!AwaitRoles(roles, {"server", "subscriber"})) return false;
    for (int g = 1; g < kGroupCount; ++g) {
      const GroupStats& stats = control->groups[g];
      // Sizes this run left out (the largest unsubscribe without --full).
      if (g != kQuiet && stats.repetitions == 0) continue;
      rows.push_back(Row{config, g, g == kQuiet ? 0.0 : Median(stats), stats.repetitions, stats});
    }
    return true;
  });
  if (!EndRuns(ok, "unsubscribe_bench", prefix)) return 1;

  // Per pair at the largest size against the smallest: 1 is linear.
  auto per_pair = [&](Config config, const char* operation, int pairs) {
    for (const Row& r : rows) {
      if (r.config == config && r.group == GroupOf(operation, pairs)) return r.median_ns / pairs;
    }
    return 0.0;
  };
  if (options.json) {
    std::printf("{\"benchmark\": \"unsubscribe\", \"results\": [");
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      const Group& g = kGroups[r.group];
      std::printf("%s\n  {\"config\": \"%s\", \"operation\": \"%s\", \"pairs\": %d, "
                  "\"repetitions\": %d, \"median_ns\": %.0f, \"ns_per_pair\": %.2f, "
                  "\"server_calls\": %lld, \"server_max_wait_ns\": %lld, "
                  "\"server_p999_wait_ns\": %lld}",
                  i ? "," : "", ConfigName(r.config), g.operation, g.pairs, r.repetitions,
                  r.median_ns, g.pairs ? r.median_ns / g.pairs : 0.0,
                  static_cast<long long>(r.stats.server_calls),
                  static_cast<long long>(r.stats.server_max_ns),
                  static_cast<long long>(r.stats.server_p999_ns));
    }
    std::printf("\n], \"linearity\": [");
    bool first = true;
    for (Config config : {Config::kDefault, Config::kTuned}) {
      for (const char* operation : {"unsubscribe", "subscribe"}) {
        std::printf("%s{\"config\": \"%s\", \"operation\": \"%s\", "
                    "\"per_pair_64000_vs_1000\": %.3f}",
                    first ? "" : ", ", ConfigName(config), operation,
                    per_pair(config, operation, 64000) / per_pair(config, operation, 1000));
        first = false;
      }
    }
    std::printf("]}\n");
    return 0;
  }
  std::printf("%-8s %-12s %7s %5s %12s %10s %12s %14s %14s\n", "config", "operation", "pairs",
              "reps", "median us", "ns/pair", "server calls", "srv max us", "srv p99.9 us");
  for (const Row& r : rows) {
    const Group& g = kGroups[r.group];
    std::printf("%-8s %-12s %7d %5d %12.1f %10.1f %12lld %14.1f %14.1f\n", ConfigName(r.config),
                g.operation, g.pairs, r.repetitions, r.median_ns / 1000.0,
                g.pairs ? r.median_ns / g.pairs : 0.0,
                static_cast<long long>(r.stats.server_calls), r.stats.server_max_ns / 1000.0,
                r.stats.server_p999_ns / 1000.0);
  }
  std::printf("\nper pair at 64,000 pairs / per pair at 1,000 (1.0 is linear)\n");
  for (Config config : {Config::kDefault, Config::kTuned}) {
    std::printf("%-8s unsubscribe %.2f   subscribe %.2f\n", ConfigName(config),
                per_pair(config, "unsubscribe", 64000) / per_pair(config, "unsubscribe", 1000),
                per_pair(config, "subscribe", 64000) / per_pair(config, "subscribe", 1000));
  }
  std::printf("targets: unsubscribe linear in pairs; server's longest wait during an "
              "unsubscribe (max, p99.9) <= 1 ms\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (IsRole(argc, argv) && argc >= 3) {
    return RunRole<Control>(argv, [&](const std::string& role, Control* control) {
      if (role == "--role-server" && argc == 4) return RunServer(control, argv[3]);
      if (role == "--role-subscriber" && argc == 5) {
        return RunSubscriber(control, std::atol(argv[3]), std::atoi(argv[4]) != 0);
      }
      return kUnknownRole;
    });
  }
  const Options options = ParseOptions(
      argc, argv, 1.0, 20, "unsubscribe_bench [--count REPETITIONS_OF_1000] [--full] [--json]");
  InstallInterruptHandler();
  return RunAll(options);
}
