// Dumping an S = 100, P = 1000 region (100,000 field slots, 3,126 field
// bitmap words) with 10 subscriptions of 50 pairs as text, next to peers
// in the same run:
//   - the dump of every bitmap word (X_DumpSubscriptionMemory) and of the
//     words in use (X_DumpSubscriptionMemoryInUse);
//   - writing the same text from a private copy (the text of a dump taken
//     once, written with fwrite): the output alone, so the difference is
//     the dump's reading, checking and formatting;
//   - saving the region's image (X_SaveSubscriptions), the other operation
//     that reads the whole region under its mutex.
// And what a dump costs the server meanwhile: a thread makes a server call
// that takes the region mutex (X_IsSubscribed of a held pair) over and
// over, and the longest such call is reported while dumps run and, as the
// peer, while none does. The dump holds the mutex for one slice at a time
// and prints after each hold.
//
// Standard output goes to /dev/null while a dump runs. Each runs first as
// a fresh installation does (no KREL_LOGS_PATH), then with KREL_LOGS_PATH
// set (tracing initialised, levels off).
//
//   build/bench/dump_bench [--json]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "KrelSubAPI.h"
#include "default_then_tuned.h"
#include "ratio_report.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSubscribers = 100;
constexpr uint32_t kPairs = 1000;

// Standard output (descriptor 1) sent to /dev/null for a scope; the
// benchmark's own table is flushed first and goes out again after.
class QuietStandardOutput {
 public:
  QuietStandardOutput() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ok_ = saved_ >= 0 && null >= 0 && dup2(null, 1) >= 0;
    if (null >= 0) close(null);
  }
  ~QuietStandardOutput() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

class Region {
 public:
  static Region& Get() {
    static Region region;
    return region;
  }
  bool ok() const { return ok_; }
  const std::string& text() const { return text_; }

 private:
  Region() {
    krel::bench::UseFreshInstallation("dumpbench");
    group_ = "/tmp/krel-dump-bench-" + std::to_string(getpid());
    std::error_code made;
    fs::create_directories(group_ + "/Subscriptions", made);
    setenv("TALVEN_GROUP_FOLDER_NAME", group_.c_str(), 1);
    ok_ = X_SetupSubscriptionAPI(kSubscribers, kPairs, 30, 1024, (group_ + "/cache").c_str()) == 0;
    for (int32_t s = 0; ok_ && s < 10; ++s) {
      std::vector<_IDANDFT> pairs;
      for (int32_t p = 0; p < 50; ++p) pairs.push_back(_IDANDFT{7 + p * 1000, s});
      std::vector<int16_t> masks(pairs.size(), 0);
      std::vector<int32_t> results(pairs.size(), 0);
      const std::string name = "bench" + std::to_string(s);
      int32_t handle = 0;
      ok_ = X_Subscribe(pairs.data(), static_cast<int32_t>(pairs.size()), 0, masks.data(), 0,
                        results.data(), name.c_str(), 0, &handle) == 0;
      if (ok_) handles_.push_back(handle);
    }
    // The text of one dump, for the output peer.
    const std::string path = group_ + "/dump.txt";
    if (ok_) {
      std::cout.flush();
      std::fflush(stdout);
      const int saved = dup(1);
      const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ok_ = saved >= 0 && file >= 0 && dup2(file, 1) >= 0 && X_DumpSubscriptionMemory() == 0;
      std::fflush(stdout);
      if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
      }
      if (file >= 0) close(file);
    }
    if (ok_) {
      std::FILE* in = std::fopen(path.c_str(), "rb");
      char buffer[65536];
      for (size_t n; in != nullptr && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
        text_.append(buffer, n);
      }
      if (in != nullptr) std::fclose(in);
      ok_ = !text_.empty();
    }
  }
  ~Region() {
    // Unsubscribed first: a subscription's objects live until then.
    for (int32_t handle : handles_) X_Unsubscribe(handle);
    X_EndSubscriptionAPI();
    std::error_code ignored;
    fs::remove_all(group_, ignored);
  }

  bool ok_ = false;
  std::vector<int32_t> handles_;
  std::string group_;
  std::string text_;
};

void DumpWith(benchmark::State& state, int32_t (*dump)()) {
  Region& region = Region::Get();
  if (!region.ok()) return state.SkipWithError("set-up failed");
  bool failed = false;
  {
    QuietStandardOutput quiet;
    if (!quiet.ok()) return state.SkipWithError("no /dev/null");
    for (auto _ : state) {
      if (dump() != 0) {
        failed = true;
        break;
      }
    }
  }
  if (failed) state.SkipWithError("dump failed");
}

void Dump(benchmark::State& state) { DumpWith(state, X_DumpSubscriptionMemory); }
void DumpInUse(benchmark::State& state) { DumpWith(state, X_DumpSubscriptionMemoryInUse); }

// The whole dump's text from memory, through the same stream.
void PeerWriteText(benchmark::State& state) {
  Region& region = Region::Get();
  if (!region.ok()) return state.SkipWithError("set-up failed");
  QuietStandardOutput quiet;
  if (!quiet.ok()) return state.SkipWithError("no /dev/null");
  for (auto _ : state) {
    std::fwrite(region.text().data(), 1, region.text().size(), stdout);
    std::fflush(stdout);
  }
}

void PeerSave(benchmark::State& state) {
  Region& region = Region::Get();
  if (!region.ok()) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    if (X_SaveSubscriptions() != 0) return state.SkipWithError("save failed");
  }
}

// Calls by their duration in powers of two of nanoseconds: bucket b holds
// calls of 2^b to 2^(b+1) - 1 ns. On a shared machine the longest call is
// mostly a preemption, so the tail is read from here as well.
struct Durations {
  int64_t buckets[64] = {};
  int64_t count = 0;
  void Add(int64_t ns) {
    int bucket = 0;
    while (bucket < 63 && (int64_t{2} << bucket) <= ns) ++bucket;
    ++buckets[bucket];
    ++count;
  }
  // The upper end of the bucket that holds the call at `fraction` of the
  // count, in microseconds.
  double QuantileUs(double fraction) const {
    const int64_t rank = static_cast<int64_t>(fraction * static_cast<double>(count));
    int64_t seen = 0;
    for (int b = 0; b < 64; ++b) {
      seen += buckets[b];
      if (seen > rank) return static_cast<double>(int64_t{2} << b) / 1000.0;
    }
    return 0.0;
  }
};

// The longest server call that takes the region mutex, the mean and the
// 99.9th and 99.99th percentiles (to the next power of two of ns), while
// `dumping` dumps run in the measured thread (else the thread only sleeps
// as long as a dump takes, so both rows run the caller as long).
void ServerCallWait(benchmark::State& state, bool dumping) {
  Region& region = Region::Get();
  if (!region.ok()) return state.SkipWithError("set-up failed");
  QuietStandardOutput quiet;
  if (!quiet.ok()) return state.SkipWithError("no /dev/null");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_ns{0};
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> total_ns{0};
  Durations durations;  // the caller's own until it is joined
  std::thread caller([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const auto begin = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(X_IsSubscribed(7, 0, 0));
      const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - begin)
                               .count();
      if (took > longest_ns.load(std::memory_order_relaxed)) longest_ns.store(took);
      total_ns.fetch_add(took, std::memory_order_relaxed);
      calls.fetch_add(1, std::memory_order_relaxed);
      durations.Add(took);
    }
  });
  bool failed = false;
  for (auto _ : state) {
    if (dumping) {
      if (X_DumpSubscriptionMemory() != 0) {
        failed = true;
        break;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  stop = true;
  caller.join();
  if (failed) state.SkipWithError("dump failed");
  state.counters["longest_call_us"] = static_cast<double>(longest_ns.load()) / 1000.0;
  state.counters["mean_call_us"] =
      calls.load() > 0 ? static_cast<double>(total_ns.load()) / 1000.0 / calls.load() : 0.0;
  state.counters["p999_call_us"] = durations.QuantileUs(0.999);
  state.counters["p9999_call_us"] = durations.QuantileUs(0.9999);
}

// Every default run before the first tuned one.
[[maybe_unused]] const bool kRegistered = krel::bench::RegisterDefaultThenLogsPath(
    {
        {"BM_Dump", Dump},
        {"BM_DumpInUse", DumpInUse},
        {"BM_PeerWriteText", PeerWriteText},
        {"BM_PeerSave", PeerSave},
        {"BM_ServerCallDuringDumps", [](benchmark::State& state) { ServerCallWait(state, true); }},
        {"BM_PeerServerCallWithoutDumps",
         [](benchmark::State& state) { ServerCallWait(state, false); }},
    },
    /*real_time=*/true);

}  // namespace

int main(int argc, char** argv) {
  return krel::bench::RunWithRatios(
      argc, argv,
      {{"BM_Dump_Default", "BM_PeerWriteText_Default"},
       {"BM_Dump_Default", "BM_PeerSave_Default"},
       {"BM_DumpInUse_Default", "BM_Dump_Default"},
       {"BM_Dump_LogsPath", "BM_PeerWriteText_LogsPath"},
       {"BM_Dump_LogsPath", "BM_PeerSave_LogsPath"},
       {"BM_Dump_Default", "BM_Dump_LogsPath"}},
      [] {});
}
