// Cost of the full region check on an S = 100, P = 1000 region (19.6 MB,
// 16 MiB of it the record table), empty and with every field slot claimed,
// next to its floor: one plain read of every byte of the same region.
//
// The check runs when a process takes over the region mutex from a holder
// that died, so its cost is a pause every process may see once.
//
//   build/bench/region_check_bench [--benchmark_format=json]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "region/SharedMemory.h"
#include "region/region_check.h"
#include "region/region_init.h"
#include "region/slot_allocator.h"
#include "subscriber/KrelField.h"

namespace krel {
namespace {

constexpr uint32_t kSubscribers = 100;
constexpr uint32_t kPairs = 1000;
// Records the full region's pairs spread over.
constexpr int32_t kRecordSpread = 20000;

struct Free {
  void operator()(uint8_t* p) const { std::free(p); }
};

class BenchRegion {
 public:
  explicit BenchRegion(bool full)
      : size_(ComputeRegionSize32(kSubscribers, kPairs)),
        bytes_(static_cast<uint8_t*>(std::malloc(size_))) {
    // Every page written, as a segment in use has them: untouched pages of
    // a calloc'ed block would all read the one shared zero page.
    std::memset(bytes_.get(), 0, size_);
    LayOutRegion(bytes_.get(), RegionSettings{kSubscribers, kPairs, 30, size_, 1024, "/tmp", 0});
    if (full) Fill();
  }
  RegionView view() const { return RegionView(bytes_.get(), size_); }
  const uint8_t* bytes() const { return bytes_.get(); }
  uint32_t size() const { return size_; }

 private:
  // Every subscriber active with all its pairs: pair k of subscriber s is
  // on record (37k + s) mod 20000, so records are shared by a few
  // subscribers and same-field chains are short.
  void Fill() {
    const RegionView v = view();
    SharedMemory shm;
    std::set<std::pair<int32_t, int32_t>> holds;  // (subscriber, record)
    for (int32_t s = 0; s < static_cast<int32_t>(kSubscribers); ++s) {
      KrelSubscriberStruct* slot = v.SubscriberSlot(s);
      slot->ProcessId = 1 + s;
      slot->State = kSlotActive;
      MarkSubscriberSlot(v, s, false);
      KrelField field(v, shm);
      field.SetSubscriberIndex(s);
      field.SetOwnsSlot(false);
      for (int32_t k = 0; k < static_cast<int32_t>(kPairs); ++k) {
        const int32_t record = (37 * k + s) % kRecordSpread;
        field.SetFieldId(k % 3);
        if (field.AddToRecordArray(record) != 0) std::abort();
        field.ForgetSlot();
        if (holds.insert({s, record}).second) v.Record(record)->SubscriberCounter += 1;
      }
    }
  }

  uint32_t size_;
  std::unique_ptr<uint8_t, Free> bytes_;
};

void CheckRegionBench(benchmark::State& state, bool full) {
  const BenchRegion region(full);
  for (auto _ : state) {
    const RegionCheckReport report = CheckRegion(region.view());
    if (!report.ok) {
      state.SkipWithError(report.problem.c_str());
      break;
    }
    benchmark::DoNotOptimize(report.ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * region.size());
}

void BM_CheckRegion_Empty(benchmark::State& state) { CheckRegionBench(state, false); }
void BM_CheckRegion_Full(benchmark::State& state) { CheckRegionBench(state, true); }

// The peer: every 8-byte word of the full region read once.
void BM_ReadEveryByteOnce_Full(benchmark::State& state) {
  const BenchRegion region(true);
  const auto* words = reinterpret_cast<const uint64_t*>(region.bytes());
  const size_t count = region.size() / sizeof(uint64_t);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += words[i];
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * region.size());
}

BENCHMARK(BM_CheckRegion_Empty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckRegion_Full)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEveryByteOnce_Full)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace krel

BENCHMARK_MAIN();
