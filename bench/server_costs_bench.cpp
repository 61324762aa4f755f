// The server's per-change costs by the number of subscriptions that hold
// the changed pair (1, 8 and 64), with tracing off (first as a fresh
// installation runs them, then with KREL_LOGS_PATH set) and, in a second
// process of this program, with tracing on (both levels on, lines written):
//   - Process/uncached/N: X_ProcessSubscriptionData on a pair held by N
//     subscriptions without a cache; ns_per_subscriber beside it (target
//     <= 100 ns);
//   - Process/cached/N: the same, N caching subscriptions (each update is
//     also appended to N queues); timed in batches of 256 updates, the
//     queues drained between batches outside the timing; the time shown is
//     a batch's, ns_per_update and ns_per_subscriber are per update
//     (target <= 300 ns per subscriber);
//   - UpdateThenWake/N: the update of a pair held by N subscriptions that
//     do not wait, then X_WakeUpSubscribers; the wake's own cost is this
//     less Process/uncached/N's (the ratio table sets them side by side;
//     timing the wake alone would need a timer pause per update, which
//     costs more than the wake).
// No peer is set beside these: what a user would use instead does its
// fan-out elsewhere (ZeroMQ's and the datagrams' figures are in the
// end-to-end benchmarks). The unsubscribed path's peer is in
// subscription_bench.
//
//   build/bench/server_costs_bench [--json] [--trace-on]
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "bench_procs.h"
#include "default_then_tuned.h"
#include "library_calls.h"
#include "ratio_report.h"

namespace {

constexpr int kCounts[] = {1, 8, 64};
constexpr int kMaxHolders = 64;
constexpr int kBatch = 256;
// Subscription i holds record kPlainBase + N (and kCachedBase + N for the
// caching ones) for every N in kCounts above i: N holders each.
constexpr int32_t kPlainBase = 1000;
constexpr int32_t kCachedBase = 2000;

std::string g_folder;

class Region {
 public:
  static Region& Get() {
    static Region region;
    return region;
  }
  bool ok() const { return ok_; }
  const std::vector<int32_t>& cachers() const { return cachers_; }

 private:
  Region() {
    // 256 KiB rings: 64 of them, drained between batches.
    ok_ = X_SetupSubscriptionAPI(2 * kMaxHolders + 8, 4, 30, 256, g_folder.c_str()) == 0;
    for (int i = 0; ok_ && i < kMaxHolders; ++i) {
      ok_ = Subscribe(kPlainBase, i, 0, &plain_) && Subscribe(kCachedBase, i, 1, &cachers_);
    }
  }
  ~Region() {
    for (int32_t h : plain_) X_Unsubscribe(h);
    for (int32_t h : cachers_) X_Unsubscribe(h);
    X_EndSubscriptionAPI();
  }
  static bool Subscribe(int32_t base, int i, int32_t cache, std::vector<int32_t>* handles) {
    std::vector<_IDANDFT> pairs;
    for (int n : kCounts) {
      if (i < n) pairs.push_back(_IDANDFT{base + n, 1});
    }
    std::vector<int16_t> masks(pairs.size(), 0);
    std::vector<int32_t> results(pairs.size(), 0);
    const std::string name = (cache ? "c" : "p") + std::to_string(i);
    int32_t handle = 0;
    if (X_Subscribe(pairs.data(), static_cast<int32_t>(pairs.size()), 0, masks.data(), cache,
                    results.data(), name.c_str(), 0, &handle) != 0) {
      return false;
    }
    handles->push_back(handle);
    for (int32_t r : results) {
      if (r != 0) return false;
    }
    return true;
  }

  bool ok_ = false;
  std::vector<int32_t> plain_, cachers_;
};

krel::bench::LongValue g_value{7, 1, 0, _XUSTS{5, 6}};

void Drain(int32_t handle) {
  int32_t record, field;
  _XUSTS stamp, aux_stamp;
  int16_t type, size, aux_word, quality;
  void* value = nullptr;
  while (X_GetCachedValue(handle, &record, &field, &stamp, &type, &value, &size, nullptr,
                          &aux_word, &quality, &aux_stamp) == 0) {
    X_FreeDataBuffer(handle, value);
  }
}

void ProcessUncached(benchmark::State& state, int n) {
  if (!Region::Get().ok()) return state.SkipWithError("set-up failed");
  const _IDANDFT pair{kPlainBase + n, 1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(X_ProcessSubscriptionData(pair, -19, &g_value, _XUSTS{1, 0}));
  }
  state.counters["ns_per_subscriber"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * n,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  X_WakeUpSubscribers();
  for (int32_t h : Region::Get().cachers()) krel::bench::DropChangedFields(h);
}

void ProcessCached(benchmark::State& state, int n) {
  if (!Region::Get().ok()) return state.SkipWithError("set-up failed");
  const _IDANDFT pair{kCachedBase + n, 1};
  int64_t total_ns = 0;
  for (auto _ : state) {
    const int64_t start = krel::bench::NowNs();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(X_ProcessSubscriptionData(pair, -19, &g_value, _XUSTS{1, i}));
    }
    const int64_t ns = krel::bench::NowNs() - start;
    total_ns += ns;
    // The batch's time: Google Benchmark sizes the run by it, and the
    // drain outside it costs as much again.
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
    for (int k = 0; k < n; ++k) Drain(Region::Get().cachers()[k]);
  }
  const double updates = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ns_per_update"] = static_cast<double>(total_ns) / updates;
  state.counters["ns_per_subscriber"] = static_cast<double>(total_ns) / (updates * n);
}

void UpdateThenWake(benchmark::State& state, int n) {
  if (!Region::Get().ok()) return state.SkipWithError("set-up failed");
  const _IDANDFT pair{kPlainBase + n, 1};
  for (auto _ : state) {
    X_ProcessSubscriptionData(pair, -19, &g_value, _XUSTS{1, 0});
    X_WakeUpSubscribers();
  }
}

using Run = void (*)(benchmark::State&, int);

// Registers the three runs for every N as NAME/N + suffix; with
// `logs_path`, each names the log folder first.
void Register(const std::string& suffix, bool logs_path) {
  const std::pair<const char*, Run> runs[] = {{"Process/uncached", ProcessUncached},
                                              {"Process/cached", ProcessCached},
                                              {"UpdateThenWake", UpdateThenWake}};
  for (int n : kCounts) {
    for (const auto& [what, run] : runs) {
      const std::string name = std::string(what) + "/" + std::to_string(n) + suffix;
      benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
          name.c_str(), [run = run, logs_path](benchmark::State& state, int holders) {
            if (logs_path) krel::bench::UseLogsPath();
            run(state, holders);
          }, n);
      if (run == ProcessCached) b->UseManualTime();
    }
  }
}

// The default configuration beside the tuned one, and the wake with its
// update beside the update alone (in the last configuration).
std::vector<krel::bench::RatioPair> Pairs(const std::vector<std::string>& suffixes) {
  // The reporter holds the names by pointer: kept for the program's life.
  static std::vector<std::string> names;
  names.clear();
  std::vector<std::pair<std::string, std::string>> pairs_text;
  for (int n : kCounts) {
    const std::string count = "/" + std::to_string(n);
    if (suffixes.size() == 2) {
      for (const char* what : {"Process/uncached", "Process/cached", "UpdateThenWake"}) {
        pairs_text.emplace_back(what + count + suffixes[0], what + count + suffixes[1]);
      }
    }
    pairs_text.emplace_back("UpdateThenWake" + count + suffixes.back(),
                            "Process/uncached" + count + suffixes.back());
  }
  names.reserve(pairs_text.size() * 2);
  std::vector<krel::bench::RatioPair> pairs;
  for (const auto& [a, b] : pairs_text) {
    names.push_back(a);
    const char* first = names.back().c_str();
    names.push_back(b);
    pairs.push_back({first, names.back().c_str()});
  }
  return pairs;
}

void WriteRegistryOn(const std::string& path) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  std::ofstream out(path, std::ios::trunc);
  out << "[SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\" << exe
      << "]\nErrors=ON\nInformation=ON\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool trace_on = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trace-on") == 0) {
      trace_on = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  // Static, and made before the region: destroyed after it, so that the
  // region's end at exit does not make the folder again.
  static krel::bench::TempFolder folder("servercosts");
  g_folder = folder.path();
  krel::bench::UseFreshInstallation("srvcost");
  if (trace_on) {
    // Both levels on from the first call: every call writes its lines.
    const std::string logs = g_folder + "/logs";
    std::filesystem::create_directories(logs);
    WriteRegistryOn(g_folder + "/on.ini");
    setenv("KREL_LOGS_PATH", logs.c_str(), 1);
    setenv("KREL_REGISTRY_FILE", (g_folder + "/on.ini").c_str(), 1);
    Register("_TraceOn", false);
    return krel::bench::RunWithRatios(static_cast<int>(rest.size()), rest.data(),
                                      Pairs({"_TraceOn"}), [] {});
  }
  // Every default run before the first tuned one, which names the log
  // folder for the rest of the process.
  Register("_Default", false);
  Register("_LogsPath", true);
  const int status = krel::bench::RunWithRatios(static_cast<int>(rest.size()), rest.data(),
                                                Pairs({"_Default", "_LogsPath"}), [] {});
  if (status != 0) return status;
  // Tracing on in a process of its own: the logger reads its levels once.
  std::fflush(nullptr);
  std::vector<char*> again(rest);
  static char flag[] = "--trace-on";
  again.push_back(flag);
  again.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execv("/proc/self/exe", again.data());
    _exit(127);
  }
  int child_status = 0;
  waitpid(child, &child_status, 0);
  return WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 1;
}
