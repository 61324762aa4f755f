// The server's per-change calls, with tracing off, first as a fresh
// installation runs them (no KREL_LOGS_PATH: every trace call only looks
// whether the environment changed), then with KREL_LOGS_PATH set (the
// logger initialised, every trace call two tests):
//   - X_IsSubscribed and X_ProcessSubscriptionData on a record nobody holds
//     (target <= 5 ns tuned, the default <= 3x that), next to a bare load
//     of a record entry;
//   - X_ProcessSubscriptionData on a pair held by 8 subscriptions, per slot
//     marked (target <= 100 ns), next to an uncontended lock/unlock of a
//     process-shared mutex, the floor of any locked walk;
//   - X_WakeUpSubscribers with 8 flagged subscribers that are not blocked in
//     a wait, timed with the update that flags them: futex wakes per call
//     (target 0).
//
//   build/bench/subscription_bench [--json]
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "manager/KrelSubscriberMgr.h"
#include "platform/event/futex.h"
#include "default_then_tuned.h"
#include "ratio_report.h"

namespace {

constexpr int kHolders = 8;

// One region with 8 subscriptions on record 100, field 1; set up once.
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
    ok_ = X_SetupSubscriptionAPI(16, 64, 30, 1024, "/tmp/krel-bench-cache") == 0;
    for (int i = 0; ok_ && i < kHolders; ++i) {
      _IDANDFT pair{100, 1};
      int16_t mask = 0;
      int32_t result = 0;
      int32_t handle = 0;
      const std::string name = "holder" + std::to_string(i);
      ok_ = X_Subscribe(&pair, 1, 0, &mask, 0, &result, name.c_str(), 0, &handle) == 0 &&
            result == 0;
      handles_.push_back(handle);
    }
  }
  ~Region() {
    for (int32_t h : handles_) X_Unsubscribe(h);
    X_EndSubscriptionAPI();
  }
  bool ok_ = false;
  std::vector<int32_t> handles_;
};

uint8_t g_value[24] = {};  // a type -19 value of quality 0

void IsSubscribedUnsubscribed(benchmark::State& state) {
  if (!Region::Get().ok()) return state.SkipWithError("set-up failed");
  int32_t record = 5000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(X_IsSubscribed(record, 1, 0));
    record = (record + 1) & 0xFFFFF;
  }
}

void ProcessUnsubscribed(benchmark::State& state) {
  if (!Region::Get().ok()) return state.SkipWithError("set-up failed");
  int32_t record = 5000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        X_ProcessSubscriptionData(_IDANDFT{record, 1}, -19, g_value, _XUSTS{1, 0}));
    record = (record + 1) & 0xFFFFF;
  }
}

void ProcessEightHolders(benchmark::State& state) {
  if (!Region::Get().ok()) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    X_ProcessSubscriptionData(_IDANDFT{100, 1}, -19, g_value, _XUSTS{1, 0});
  }
  state.counters["ns_per_slot"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kHolders,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  X_WakeUpSubscribers();
}

// Every default run before the first tuned one, and the peers and the
// wake-up after them, tuned.
[[maybe_unused]] const bool kRegistered = krel::bench::RegisterDefaultThenLogsPath({
    {"BM_IsSubscribedUnsubscribed", IsSubscribedUnsubscribed},
    {"BM_ProcessUnsubscribed", ProcessUnsubscribed},
    {"BM_ProcessEightHolders", ProcessEightHolders},
});

// Peer: the one load the unsubscribed path cannot avoid.
void BM_PeerRecordEntryLoad(benchmark::State& state) {
  if (!Region::Get().ok()) return state.SkipWithError("set-up failed");
  const auto* table = reinterpret_cast<const volatile int16_t*>(g_BaseAddress + 336 + 4);
  uint32_t record = 5000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table[record * 4]);
    record = (record + 1) & 0xFFFFF;
  }
}
BENCHMARK(BM_PeerRecordEntryLoad);

// Peer: an uncontended lock and unlock of a robust process-shared mutex.
void BM_PeerSharedMutexLockUnlock(benchmark::State& state) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attr);
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  pthread_mutex_destroy(&mutex);
}
BENCHMARK(BM_PeerSharedMutexLockUnlock);

// The wake of 8 flagged subscribers that do not wait, timed with the update
// that flags them: a pause of the timer around the update alone costs
// about a microsecond, several times the wake. The wake's own cost is this
// figure less BM_ProcessEightHolders_LogsPath's (the ratio pair below). No
// peer: a mechanism that always makes the system call is not one a user
// would pick; futex_wakes_per_call shows that none is made.
void BM_UpdateThenWakeEightNotWaiting(benchmark::State& state) {
  if (!Region::Get().ok()) return state.SkipWithError("set-up failed");
  const uint64_t wakes_before = krel::platform::FutexWakeCallCount();
  for (auto _ : state) {
    X_ProcessSubscriptionData(_IDANDFT{100, 1}, -19, g_value, _XUSTS{1, 0});
    X_WakeUpSubscribers();
  }
  state.counters["futex_wakes_per_call"] =
      static_cast<double>(krel::platform::FutexWakeCallCount() - wakes_before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_UpdateThenWakeEightNotWaiting);

}  // namespace

int main(int argc, char** argv) {
  return krel::bench::RunWithRatios(
      argc, argv,
      {{"BM_IsSubscribedUnsubscribed_Default", "BM_IsSubscribedUnsubscribed_LogsPath"},
       {"BM_ProcessUnsubscribed_Default", "BM_ProcessUnsubscribed_LogsPath"},
       {"BM_ProcessEightHolders_Default", "BM_ProcessEightHolders_LogsPath"},
       {"BM_IsSubscribedUnsubscribed_LogsPath", "BM_PeerRecordEntryLoad"},
       {"BM_ProcessEightHolders_LogsPath", "BM_PeerSharedMutexLockUnlock"},
       {"BM_UpdateThenWakeEightNotWaiting", "BM_ProcessEightHolders_LogsPath"}},
      [] {});
}
