// Server set-up of an S = 100, P = 1000 region (19.6 MB, 16 MiB of it the
// record table) and its end, next to the two ways of making the same
// mapping by hand: create + size + map (what set-up cannot do with less),
// and the same with every page touched (what set-up must not do).
//
//   build/bench/setup_bench [--benchmark_format=json]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "KrelSubAPI.h"

namespace {

constexpr uint32_t kSubscribers = 100;
constexpr uint32_t kPairs = 1000;
constexpr size_t kRegionBytes = 19611672;

void UsePrivatePrefix() {
  static const std::string prefix = "bench" + std::to_string(getpid()) + ".";
  setenv("KREL_IPC_PREFIX", prefix.c_str(), 1);
}

void BM_SetupAndEnd(benchmark::State& state) {
  UsePrivatePrefix();
  for (auto _ : state) {
    if (X_SetupSubscriptionAPI(kSubscribers, kPairs, 30, 1024, "/tmp/krel-bench") != 0) {
      state.SkipWithError("set-up failed");
      break;
    }
    X_EndSubscriptionAPI();
  }
}
BENCHMARK(BM_SetupAndEnd)->Unit(benchmark::kMillisecond);

// The peer: a shared-memory object of the same size, created, sized,
// mapped, unmapped and removed.
void MapByHand(benchmark::State& state, bool touch_every_page) {
  const std::string name = "/bench-peer-" + std::to_string(getpid());
  for (auto _ : state) {
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 || ftruncate(fd, kRegionBytes) != 0) {
      state.SkipWithError("shm_open/ftruncate failed");
      break;
    }
    void* base = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (touch_every_page) std::memset(base, 0, kRegionBytes);
    benchmark::DoNotOptimize(base);
    munmap(base, kRegionBytes);
    close(fd);
    shm_unlink(name.c_str());
  }
}

void BM_PeerCreateSizeMap(benchmark::State& state) { MapByHand(state, false); }
BENCHMARK(BM_PeerCreateSizeMap)->Unit(benchmark::kMillisecond);

void BM_PeerCreateSizeMapTouchAll(benchmark::State& state) { MapByHand(state, true); }
BENCHMARK(BM_PeerCreateSizeMapTouchAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
