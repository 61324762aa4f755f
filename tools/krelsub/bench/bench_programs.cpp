#include "bench_programs.h"

namespace krelsub::bench {

const std::vector<BenchProgram>& KnownPrograms() {
  // Google Benchmark programs take a minimum time per benchmark for the
  // smoke run; the process benchmarks their own smallest workload.
  static const std::vector<std::string> kGoogleSmoke{"--benchmark_min_time=0.001"};
  // Those that report through RunWithRatios also print figure lines.
  static const std::vector<std::string> kFigures{"--figures"};
  static const std::vector<std::string> kFiguresSmoke{"--figures", "--benchmark_min_time=0.001"};
  // The queue's end-to-end runs fill a 64 MB ring nine times whatever the
  // minimum time: the smoke run leaves them out.
  static const std::vector<std::string> kQueueSmoke{"--benchmark_min_time=0.001",
                                                    "--benchmark_filter=-Process"};
  static const std::vector<BenchProgram> kPrograms{
      // The smoke runs of the process benchmarks stop at 8 subscribers: 64
      // take the same paths, only more processes.
      {"e2e_latency", true, {"--figures"},
       {"--figures", "--count", "3", "--max-subscribers", "8"}},
      {"fanout", true, {"--figures", "--throughput-only"},
       {"--figures", "--throughput-only", "--seconds", "0.05", "--max-subscribers", "8"}},
      {"cache_e2e", true, {"--figures"}, {"--figures", "--count", "2000"}},
      {"wake_latency", true, {"--figures"}, {"--figures", "--rounds", "10"}},
      {"wakeup", true, {}, {"--rounds", "10", "--repeats", "1"}},
      {"churn", false, {}, {"--seconds", "0.05"}},
      {"unsubscribe", false, {}, {"--count", "1"}},
      {"sweep", false, {}, {"--count", "1"}},
      {"cache_api", false, kFigures, kFiguresSmoke},
      {"collect", false, kFigures, kFiguresSmoke},
      {"queue", false, {}, kQueueSmoke},
      {"reconnect", false, kFigures, kFiguresSmoke},
      {"region_check", false, {}, kGoogleSmoke},
      {"save", false, kFigures, kFiguresSmoke},
      {"setup", false, {}, kGoogleSmoke},
      {"shared_memory", false, {}, kGoogleSmoke},
      {"subscription", false, kFigures, kFiguresSmoke},
      {"trace", false, kFigures, kFiguresSmoke},
      {"dump", false, kFigures, kFiguresSmoke},
      {"server_costs", false, kFigures, kFiguresSmoke},
      {"bridge", true, {"--figures"},
       {"--figures", "--values", "2000", "--paced-seconds", "1", "--skip-memory"}},
  };
  return kPrograms;
}

const BenchProgram* FindProgram(const std::string& name) {
  for (const BenchProgram& p : KnownPrograms()) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

}  // namespace krelsub::bench
