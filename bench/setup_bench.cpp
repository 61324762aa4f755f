// Server set-up of an S = 100, P = 1000 region (19.6 MB, 16 MiB of it the
// record table) and its end, next to the two ways of making the same
// mapping by hand: create + size + posix_fallocate + map (the peer: what
// set-up cannot do with less), and, not a peer, create + size + map with
// every page touched (what set-up must not do).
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
// committed with posix_fallocate (set-up must commit every page, so that a
// full /dev/shm fails at set-up and not later with SIGBUS in a subscriber),
// mapped, unmapped and removed. Beside it, not a peer: the same with every
// page touched, what set-up must not do.
void MapByHand(benchmark::State& state, bool touch_every_page) {
  const std::string name = "/bench-peer-" + std::to_string(getpid());
  for (auto _ : state) {
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 || ftruncate(fd, kRegionBytes) != 0 ||
        (!touch_every_page && posix_fallocate(fd, 0, kRegionBytes) != 0)) {
      state.SkipWithError("shm_open/ftruncate/posix_fallocate failed");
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

void BM_PeerCreateSizeCommitMap(benchmark::State& state) { MapByHand(state, false); }
BENCHMARK(BM_PeerCreateSizeCommitMap)->Unit(benchmark::kMillisecond);

void BM_NotPeerCreateSizeMapTouchAll(benchmark::State& state) { MapByHand(state, true); }
BENCHMARK(BM_NotPeerCreateSizeMapTouchAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
