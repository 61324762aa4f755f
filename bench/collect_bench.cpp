// X_GetChangedFields with one change among the 4,000 pairs a subscription
// holds, while 1, 8 or 64 other subscriptions (co-holders) hold the same
// 4,000 pairs: the time of the call alone (the update that makes the
// change and the X_FreeDataBuffer calls are outside the timing), and that
// time per held pair (ns_per_held_pair). Targets: flat in the number of
// co-holders, <= 5 ns per held pair.
//
// Peer, the floor: a plain loop over 4,000 one-byte marks with an atomic
// exchange of each, keeping the one that was set. Beside it, for reference,
// the same loop that loads each mark and exchanges only a set one (a locked
// exchange costs several ns on its own, so a loop that exchanges every mark
// cannot reach 5 ns per pair on every machine). Both look at every mark;
// the library's collect looks only at the marks the server's hints point
// to (sixteen per hint), plus a full look at least once a second, so it
// comes out below both: they are what a collect that looks at every mark
// would cost, not a floor for this one.
//
// One process plays the server and holds every subscription (the library
// allows several per process, under distinct names); nothing here depends
// on which process holds the co-holders, since the call reads only its own
// subscription's marks. Both configurations are measured: "default" (no
// KREL_LOGS_PATH, as a fresh installation) first, then "tuned" (a log
// folder, every level off), because once named the log folder stays in
// force for the process.
//
//   build/bench/collect_bench [--json] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "bench_procs.h"
#include "library_calls.h"
#include "ratio_report.h"

using namespace krel::bench;

namespace {

constexpr int kPairs = 4000;
constexpr int kMaxCoHolders = 64;
// Consecutive changes land on different records.
constexpr int kStride = 7919;

_IDANDFT PairOf(int g) { return _IDANDFT{1000 + g / 4, g % 4 + 1}; }

bool Subscribe(const std::string& name, int32_t* handle) {
  std::vector<_IDANDFT> pairs(kPairs);
  for (int g = 0; g < kPairs; ++g) pairs[g] = PairOf(g);
  std::vector<int16_t> masks(kPairs, 0);
  std::vector<int32_t> results(kPairs, 0);
  if (X_Subscribe(pairs.data(), kPairs, 0, masks.data(), 0, results.data(), name.c_str(), 0,
                  handle) != 0) {
    return false;
  }
  for (int32_t r : results) {
    if (r != 0) return false;
  }
  return true;
}

// The region, the measured subscription and its co-holders.
class Region {
 public:
  static Region& Get() {
    static Region region;
    return region;
  }

  int32_t probe() const { return probe_; }

  // Subscribes or unsubscribes co-holders until there are `count`.
  void SetCoHolders(int count) {
    while (static_cast<int>(co_holders_.size()) > count) {
      if (X_Unsubscribe(co_holders_.back()) != 0) Fail("X_Unsubscribe of a co-holder");
      co_holders_.pop_back();
    }
    while (static_cast<int>(co_holders_.size()) < count) {
      int32_t handle = 0;
      if (!Subscribe("co" + std::to_string(co_holders_.size()), &handle)) {
        Fail("X_Subscribe of a co-holder");
      }
      co_holders_.push_back(handle);
    }
  }

  void End() {
    if (!set_up_) return;
    SetCoHolders(0);
    X_Unsubscribe(probe_);
    X_EndSubscriptionAPI();
    set_up_ = false;
  }

 private:
  Region() {
    // Room for the probe, every co-holder and a few more.
    if (X_SetupSubscriptionAPI(kMaxCoHolders + 4, kPairs, 30, 1024, cache_.path().c_str()) != 0) {
      Fail("X_SetupSubscriptionAPI");
    }
    set_up_ = true;
    if (!Subscribe("probe", &probe_)) Fail("X_Subscribe of the probe");
  }

  TempFolder cache_{"collect"};
  bool set_up_ = false;
  int32_t probe_ = 0;
  std::vector<int32_t> co_holders_;
};

TempFolder* g_logs = nullptr;

void CollectOne(benchmark::State& state, Config config, int co_holders) {
  // The tuned runs come after every default run (registration order): once
  // the variable is set the library keeps its log folder.
  if (config == Config::kTuned) ApplyConfig(Config::kTuned, g_logs->path());
  Region& region = Region::Get();
  region.SetCoHolders(co_holders);
  const int32_t probe = region.probe();
  // Starts from no pending marks, whatever ran before.
  DropChangedFields(probe);
  LongValue value{1, 0, 0, _XUSTS{0, 0}};
  int g = 0;
  int64_t total_ns = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    g = (g + kStride) % kPairs;
    const _IDANDFT changed = PairOf(g);
    if (X_ProcessSubscriptionData(changed, -19, &value, _XUSTS{1700000000, 0}) != 0) {
      Fail("X_ProcessSubscriptionData");
    }
    _IDANDFT* pairs = nullptr;
    int16_t* codes = nullptr;
    int32_t count = 0;
    const int64_t start = NowNs();
    const int32_t result = X_GetChangedFields(probe, &pairs, &count, &codes);
    const int64_t elapsed = NowNs() - start;
    state.SetIterationTime(static_cast<double>(elapsed) * 1e-9);
    total_ns += elapsed;
    ++calls;
    if (result != 0 || count != 1 || pairs[0].RecordId != changed.RecordId ||
        pairs[0].FieldTag != changed.FieldTag || codes[0] != 3) {
      Fail("X_GetChangedFields did not report exactly the one changed pair");
    }
    if (X_FreeDataBuffer(probe, pairs) != 0 || X_FreeDataBuffer(probe, codes) != 0) {
      Fail("X_FreeDataBuffer");
    }
    // The server wakes its subscribers every so often, as it would.
    if ((calls & 1023) == 0) X_WakeUpSubscribers();
  }
  state.counters["held_pairs"] = kPairs;
  state.counters["co_holders"] = co_holders;
  state.counters["ns_per_held_pair"] =
      calls > 0 ? static_cast<double>(total_ns) / static_cast<double>(calls) / kPairs : 0.0;
}

// The floor: what reading and clearing 4,000 one-byte marks atomically
// costs, with one of them set.
template <bool kLoadFirst>
void FloorLoop(benchmark::State& state) {
  static std::array<std::atomic<uint8_t>, kPairs> marks{};
  std::vector<int32_t> changed(kPairs);
  int g = 0;
  int64_t total_ns = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    g = (g + kStride) % kPairs;
    marks[g].store(1, std::memory_order_relaxed);
    const int64_t start = NowNs();
    int32_t count = 0;
    for (int i = 0; i < kPairs; ++i) {
      if (kLoadFirst && marks[i].load(std::memory_order_relaxed) == 0) continue;
      if (marks[i].exchange(0, std::memory_order_acq_rel) != 0) changed[count++] = i;
    }
    const int64_t elapsed = NowNs() - start;
    state.SetIterationTime(static_cast<double>(elapsed) * 1e-9);
    total_ns += elapsed;
    ++calls;
    if (count != 1 || changed[0] != g) Fail("floor loop found the wrong mark");
  }
  state.counters["held_pairs"] = kPairs;
  state.counters["ns_per_held_pair"] =
      calls > 0 ? static_cast<double>(total_ns) / static_cast<double>(calls) / kPairs : 0.0;
}

const char* const kNames[2][3] = {
    {"Collect/default/co:1", "Collect/default/co:8", "Collect/default/co:64"},
    {"Collect/tuned/co:1", "Collect/tuned/co:8", "Collect/tuned/co:64"}};
constexpr int kCoHolders[3] = {1, 8, 64};

void Register() {
  for (int c = 0; c < 2; ++c) {
    const Config config = c == 0 ? Config::kDefault : Config::kTuned;
    for (int i = 0; i < 3; ++i) {
      const int co = kCoHolders[i];
      benchmark::RegisterBenchmark(kNames[c][i], [config, co](benchmark::State& state) {
        CollectOne(state, config, co);
      })->UseManualTime()->Unit(benchmark::kNanosecond);
    }
    if (c == 0) {
      benchmark::RegisterBenchmark("Floor/xchg4000", FloorLoop<false>)
          ->UseManualTime()
          ->Unit(benchmark::kNanosecond);
      benchmark::RegisterBenchmark("Floor/load4000", FloorLoop<true>)
          ->UseManualTime()
          ->Unit(benchmark::kNanosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string prefix = UseOwnIpcPrefix("collect");
  ApplyConfig(Config::kDefault, "");
  TempFolder logs("collect-logs");
  g_logs = &logs;
  Register();
  std::vector<RatioPair> pairs;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 3; ++i) pairs.push_back({kNames[c][i], "Floor/xchg4000"});
    // Flatness: 64 co-holders against 1 (target about 1).
    pairs.push_back({kNames[c][2], kNames[c][0]});
  }
  const int status = RunWithRatios(argc, argv, pairs, [] {});
  Region::Get().End();
  RemoveLeftIpcObjects(prefix);
  return status;
}
