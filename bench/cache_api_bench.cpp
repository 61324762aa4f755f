// The value cache through the interface, tracing off:
//   - X_ProcessSubscriptionData of a 64-bit real (cache type 4) to one
//     caching subscriber: the update walk plus the queue append, with the
//     heap allocations it makes counted (target: none per value);
//   - X_GetCachedValue + X_FreeDataBuffer per value (target <= 500 ns),
//     next to SQLite's SELECT + DELETE in order and LMDB's cursor read +
//     delete of a value of the same size (cache_read_peers.h);
//   - peer: the same update to a subscriber without a cache, so the
//     difference is what caching adds;
//   - the same update to a caching subscriber whose queue cannot be opened
//     (a FIFO sits under its control file's name): the server tries once a
//     second and drops the values in between, so this should cost about
//     what the peer does, not an open per update.
//
// Each runs first as a fresh installation does (no KREL_LOGS_PATH), then
// with KREL_LOGS_PATH set (tracing initialised, levels off).
//
//   build/bench/cache_api_bench [--json]
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "KrelSubAPI.h"
#include "cache_read_peers.h"
#include "default_then_tuned.h"
#include "platform/queue/queue_paths.h"
#include "ratio_report.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Counts every heap allocation of the process, the library's included.
// operator new and delete are replaced as a pair over malloc and free,
// which gcc cannot see and warns about.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The library allocates with new (std::nothrow): counted and over malloc
// as well, or a sanitizer's own nothrow new would meet our free.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

struct DoubleValue {
  double value;
  int16_t aux_word;
  int16_t quality;
  _XUSTS aux_stamp;
};

class Region {
 public:
  static Region& Get() {
    static Region region;
    return region;
  }
  bool ok() const { return ok_; }
  int32_t cacher() const { return cacher_; }

 private:
  Region() {
    krel::bench::UseFreshInstallation("cachebench");
    folder_ = "/tmp/krel-cache-bench-" + std::to_string(getpid());
    // A ring of 64 MiB, so that a run of appends never spills to the
    // overflow file.
    ok_ = X_SetupSubscriptionAPI(4, 4, 30, 65536, folder_.c_str()) == 0;
    ok_ = ok_ && Subscribe("cacher", 1, 1, &cacher_) && Subscribe("plain", 2, 0, &plain_);
    std::error_code made;
    std::filesystem::create_directories(folder_, made);
    // Its control file's name as the library makes it (under this
    // process's IPC prefix), taken by a FIFO, which no open accepts.
    krel::platform::QueueFilePaths failing;
    ok_ = ok_ && krel::platform::MakeQueueFilePaths(folder_, "failing", &failing) == 0;
    ok_ = ok_ && ::mkfifo(failing.control.c_str(), 0600) == 0;
    ok_ = ok_ && Subscribe("failing", 3, 1, &failing_);
  }
  ~Region() {
    X_Unsubscribe(cacher_);
    X_Unsubscribe(plain_);
    X_Unsubscribe(failing_);
    X_EndSubscriptionAPI();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  static bool Subscribe(const char* name, int32_t record, int32_t cache, int32_t* handle) {
    _IDANDFT pair{record, 1};
    int16_t mask = 0;
    int32_t result = 0;
    return X_Subscribe(&pair, 1, 0, &mask, cache, &result, name, 0, handle) == 0 && result == 0;
  }

  bool ok_ = false;
  int32_t cacher_ = 0;
  int32_t plain_ = 0;
  int32_t failing_ = 0;
  std::string folder_;
};

DoubleValue g_value{3.25, 1, 0, _XUSTS{5, 6}};

// Reads everything queued, outside the timing.
void Drain(int32_t handle) {
  int32_t record, field;
  _XUSTS stamp, aux_stamp;
  int16_t type, size, aux_word, quality;
  void* value;
  while (X_GetCachedValue(handle, &record, &field, &stamp, &type, &value, &size, nullptr,
                          &aux_word, &quality, &aux_stamp) == 0) {
    X_FreeDataBuffer(handle, value);
  }
}

void UpdateBench(benchmark::State& state, int32_t record) {
  Region& region = Region::Get();
  if (!region.ok()) return state.SkipWithError("set-up failed");
  int64_t since_drain = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    X_ProcessSubscriptionData(_IDANDFT{record, 1}, -21, &g_value, _XUSTS{1, 0});
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (++since_drain == 100000) {
      state.PauseTiming();
      Drain(region.cacher());
      X_WakeUpSubscribers();
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  state.counters["allocations_per_update"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  Drain(region.cacher());
}

void ReadAndFree(benchmark::State& state) {
  Region& region = Region::Get();
  if (!region.ok()) return state.SkipWithError("set-up failed");
  const int32_t handle = region.cacher();
  int32_t queued = 0;
  int32_t record, field;
  _XUSTS stamp, aux_stamp;
  int16_t type, size, aux_word, quality;
  void* value;
  for (auto _ : state) {
    if (queued == 0) {
      state.PauseTiming();
      for (int i = 0; i < 50000; ++i) {
        X_ProcessSubscriptionData(_IDANDFT{1, 1}, -21, &g_value, _XUSTS{1, 0});
      }
      queued = 50000;
      state.ResumeTiming();
    }
    if (X_GetCachedValue(handle, &record, &field, &stamp, &type, &value, &size, nullptr,
                         &aux_word, &quality, &aux_stamp) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    X_FreeDataBuffer(handle, value);
    --queued;
  }
  Drain(handle);
}

// Every default run before the first tuned one.
[[maybe_unused]] const bool kRegistered = krel::bench::RegisterDefaultThenLogsPath({
    {"BM_UpdateToCachingSubscriber", [](benchmark::State& state) { UpdateBench(state, 1); }},
    {"BM_PeerUpdateToPlainSubscriber", [](benchmark::State& state) { UpdateBench(state, 2); }},
    {"BM_UpdateToCachingSubscriberWhoseQueueFails",
     [](benchmark::State& state) { UpdateBench(state, 3); }},
    {"BM_ReadAndFree", ReadAndFree},
});
// After the library's runs: the peers of reading and freeing a value.
[[maybe_unused]] const bool kPeersRegistered = krel::bench::cache_peers::RegisterReadPeers();

}  // namespace

int main(int argc, char** argv) {
  return krel::bench::RunWithRatios(
      argc, argv,
      {{"BM_UpdateToCachingSubscriber_Default", "BM_PeerUpdateToPlainSubscriber_Default"},
       {"BM_UpdateToCachingSubscriber_LogsPath", "BM_PeerUpdateToPlainSubscriber_LogsPath"},
       {"BM_UpdateToCachingSubscriberWhoseQueueFails_Default",
        "BM_PeerUpdateToPlainSubscriber_Default"},
       {"BM_UpdateToCachingSubscriber_Default", "BM_UpdateToCachingSubscriber_LogsPath"},
       {"BM_ReadAndFree_Default", "BM_ReadAndFree_LogsPath"},
       {"BM_ReadAndFree_Default", "BM_PeerSqliteSelectDelete"},
       {"BM_ReadAndFree_LogsPath", "BM_PeerSqliteSelectDelete"},
       {"BM_ReadAndFree_Default", "BM_PeerLmdbCursorReadDelete"},
       {"BM_ReadAndFree_LogsPath", "BM_PeerLmdbCursorReadDelete"}},
      [] {
#ifndef KREL_HAVE_SQLITE
        std::fprintf(stderr, "BM_PeerSqliteSelectDelete: skipped: not installed\n");
#endif
#ifndef KREL_HAVE_LMDB
        std::fprintf(stderr, "BM_PeerLmdbCursorReadDelete: skipped: not installed\n");
#endif
      });
}
