// Creating and dropping the segment of an S = 100, P = 1000 region
// (19,619,840 bytes) through SharedMemory, which commits every page at
// once, next to peers made by hand in the same run: the same object only
// sized (pages come at first touch), sized and committed with
// posix_fallocate, and sized with every page touched.
//
//   build/bench/shared_memory_bench [--benchmark_format=json]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "region/SharedMemory.h"

namespace {

// The region of 100 subscribers and 1000 pairs.
constexpr uint32_t kRegionBytes = 19611672;
// What the segment rounds it to with 4096-byte pages.
constexpr size_t kSegmentBytes = 19619840;

void UsePrivatePrefix() {
  static const std::string prefix = "krbench" + std::to_string(getpid()) + "_";
  setenv("KREL_IPC_PREFIX", prefix.c_str(), 1);
}

void BM_SharedMemoryCreateAndUninitialize(benchmark::State& state) {
  UsePrivatePrefix();
  for (auto _ : state) {
    SharedMemory segment;
    if (segment.Initialize(kRegionBytes, "Global\\KRELIUM_SUBSCRIPTION") != 0) {
      state.SkipWithError("create failed");
      break;
    }
    benchmark::DoNotOptimize(g_BaseAddress);
    segment.Uninitialize();
  }
}
BENCHMARK(BM_SharedMemoryCreateAndUninitialize)->Unit(benchmark::kMillisecond);

enum class Commit { kNone, kFallocate, kTouch };

void ByHand(benchmark::State& state, Commit commit) {
  const std::string name = "/krbench-peer-" + std::to_string(getpid());
  for (auto _ : state) {
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 || ftruncate(fd, kSegmentBytes) != 0) {
      state.SkipWithError("shm_open/ftruncate failed");
      break;
    }
    if (commit == Commit::kFallocate && posix_fallocate(fd, 0, kSegmentBytes) != 0) {
      state.SkipWithError("posix_fallocate failed");
      break;
    }
    void* base = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (commit == Commit::kTouch) {
      for (size_t at = 0; at < kSegmentBytes; at += 4096) static_cast<volatile char*>(base)[at] = 0;
    }
    benchmark::DoNotOptimize(base);
    munmap(base, kSegmentBytes);
    close(fd);
    shm_unlink(name.c_str());
  }
}

void BM_PeerSizedOnly(benchmark::State& state) { ByHand(state, Commit::kNone); }
void BM_PeerSizedAndFallocated(benchmark::State& state) { ByHand(state, Commit::kFallocate); }
void BM_PeerSizedAndEveryPageTouched(benchmark::State& state) { ByHand(state, Commit::kTouch); }
BENCHMARK(BM_PeerSizedOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerSizedAndFallocated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerSizedAndEveryPageTouched)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
