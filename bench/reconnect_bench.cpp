// Regaining a subscription of 1,000 pairs with X_Reconnect, next to
// opening the same 1,000 pairs with X_Subscribe, in the same run: first as
// a fresh installation runs them (no KREL_LOGS_PATH), then tuned
// (KREL_LOGS_PATH set, both trace levels off).
//
// A reconnect claims and links nothing: it checks the owner and rewrites
// the slot's owner words in one hold of the region mutex, then builds one
// object per record and per pair, 256 pairs per hold. X_Subscribe claims
// and links every pair, one hold per pair. Both make one wake-up event.
//
// Between two reconnects the subscription's objects are dropped without
// touching the region, as a process that dies leaves it (its event's claim
// goes with them); between two subscribes the subscription is ended. Both
// are outside the timing.
//
//   build/bench/reconnect_bench [--json]
#include <benchmark/benchmark.h>


#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "platform/event/wakeup_event.h"
#include "default_then_tuned.h"
#include "ratio_report.h"
#include "subscriber/KrelSubscriber.h"

namespace {

constexpr int32_t kPairs = 1000;

// 1,000 pairs: 250 records of 4 fields each, or one record of 1,000.
std::vector<_IDANDFT> MakePairs(int32_t records) {
  std::vector<_IDANDFT> pairs;
  for (int32_t i = 0; i < kPairs; ++i) {
    pairs.push_back(_IDANDFT{1000 + i % records, i / records});
  }
  return pairs;
}

class Region {
 public:
  static Region& Get() {
    static Region region;
    return region;
  }
  bool ok() const { return ok_; }

 private:
  Region() {
    krel::bench::UseFreshInstallation("bench");
    ok_ = X_SetupSubscriptionAPI(8, 1024, 30, 1024, "/tmp/krel-bench-cache") == 0;
    // The events object stays open for the whole run, as it does on a
    // machine where anyone subscribes: otherwise each subscription's end
    // would close (and remove) it and the next event would make it anew,
    // and a cell number and generation could then come round again for
    // this same process. Both benchmarks claim their event from it.
    ok_ = ok_ && events_.Create() == 0;
  }
  ~Region() {
    events_.Release();
    X_EndSubscriptionAPI();
  }
  bool ok_ = false;
  krel::platform::WakeupEvent events_;
};

int32_t Subscribe(const char* name, std::vector<_IDANDFT>& pairs) {
  std::vector<int16_t> masks(pairs.size(), 0);
  std::vector<int32_t> results(pairs.size(), 0);
  int32_t handle = 0;
  const int32_t result = X_Subscribe(pairs.data(), static_cast<int32_t>(pairs.size()), 0,
                                     masks.data(), 0, results.data(), name, 0, &handle);
  for (int32_t r : results) {
    if (r != 0) return -1;
  }
  return result == 0 ? handle : -1;
}

// Drops the process's objects of `handle` and leaves its slot, pairs and
// marks in the region, as a subscriber process that dies does.
void Orphan(int32_t handle) { delete KrelSubscriber::GetSubscriber(handle); }

void ReconnectPairs(benchmark::State& state, int32_t records) {
  if (!Region::Get().ok()) return state.SkipWithError("set-up failed");
  std::vector<_IDANDFT> pairs = MakePairs(records);
  const std::string name = "reconnect" + std::to_string(records);
  int32_t handle = Subscribe(name.c_str(), pairs);
  if (handle <= 0) return state.SkipWithError("subscribe failed");
  Orphan(handle);
  for (auto _ : state) {
    int32_t regained = 0;
    if (X_Reconnect(name.c_str(), &regained) != 0 || regained != handle) {
      state.SkipWithError("reconnect failed");
      break;
    }
    state.PauseTiming();
    Orphan(regained);
    state.ResumeTiming();
  }
  int32_t regained = 0;
  if (X_Reconnect(name.c_str(), &regained) == 0) X_Unsubscribe(regained);
  state.counters["ns_per_pair"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPairs,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void SubscribePairs(benchmark::State& state, int32_t records) {
  if (!Region::Get().ok()) return state.SkipWithError("set-up failed");
  std::vector<_IDANDFT> pairs = MakePairs(records);
  const std::string name = "subscribe" + std::to_string(records);
  for (auto _ : state) {
    const int32_t handle = Subscribe(name.c_str(), pairs);
    if (handle <= 0) {
      state.SkipWithError("subscribe failed");
      break;
    }
    state.PauseTiming();
    X_Unsubscribe(handle);
    state.ResumeTiming();
  }
  state.counters["ns_per_pair"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPairs,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every default run before the first tuned one.
[[maybe_unused]] const bool kRegistered = krel::bench::RegisterDefaultThenLogsPath({
    {"BM_Reconnect1000Pairs250Records", [](benchmark::State& s) { ReconnectPairs(s, 250); }},
    {"BM_Subscribe1000Pairs250Records", [](benchmark::State& s) { SubscribePairs(s, 250); }},
    {"BM_Reconnect1000Pairs1Record", [](benchmark::State& s) { ReconnectPairs(s, 1); }},
    {"BM_Subscribe1000Pairs1Record", [](benchmark::State& s) { SubscribePairs(s, 1); }},
});

}  // namespace

int main(int argc, char** argv) {
  return krel::bench::RunWithRatios(
      argc, argv,
      {{"BM_Reconnect1000Pairs250Records_Default", "BM_Subscribe1000Pairs250Records_Default"},
       {"BM_Reconnect1000Pairs1Record_Default", "BM_Subscribe1000Pairs1Record_Default"},
       {"BM_Reconnect1000Pairs250Records_LogsPath", "BM_Subscribe1000Pairs250Records_LogsPath"},
       {"BM_Reconnect1000Pairs1Record_LogsPath", "BM_Subscribe1000Pairs1Record_LogsPath"},
       {"BM_Reconnect1000Pairs250Records_Default", "BM_Reconnect1000Pairs250Records_LogsPath"},
       {"BM_Subscribe1000Pairs250Records_Default", "BM_Subscribe1000Pairs250Records_LogsPath"}},
      [] {});
}
