// A console report for Google Benchmark runs that also prints, after the
// table, the ratio of each measured call to its peer in the same run.
// --json prints Google Benchmark's JSON instead, without the ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace krel::bench {

// One line of the ratio table: what was measured, and what it is set
// against.
struct RatioPair {
  const char* measured;
  const char* peer;
};

// Keeps the console table and remembers each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the mean stands for the benchmark.
      if (run.error_occurred) continue;
      if (!run.aggregate_name.empty() && run.aggregate_name != "mean") continue;
      nanoseconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }

  void PrintRatios() const {
    std::printf("\n%-40s %-36s %10s %10s %8s\n", "measured", "peer", "ns", "peer ns", "ratio");
    for (const RatioPair& pair : pairs_) {
      const auto measured = nanoseconds_.find(pair.measured);
      const auto peer = nanoseconds_.find(pair.peer);
      if (measured == nanoseconds_.end() || peer == nanoseconds_.end()) continue;
      std::printf("%-40s %-36s %10.1f %10.1f %8.2f\n", pair.measured, pair.peer, measured->second,
                  peer->second, measured->second / peer->second);
    }
  }

 private:
  std::vector<RatioPair> pairs_;
  std::map<std::string, double> nanoseconds_;
};

// Turns --json, the tools' spelling, into Google Benchmark's
// --benchmark_format=json among `args`; true when JSON is asked for in
// either spelling.
inline bool TranslateJsonFlag(std::vector<char*>* args) {
  static char json_format[] = "--benchmark_format=json";
  bool json = false;
  for (char*& arg : *args) {
    if (std::strcmp(arg, "--json") == 0) arg = json_format;
    if (std::strcmp(arg, json_format) == 0) json = true;
  }
  return json;
}

// Runs the registered benchmarks: with --json as JSON, else as a table
// followed by the ratios of `pairs`. `prepare` runs once before them.
template <typename Prepare>
int RunWithRatios(int argc, char** argv, std::vector<RatioPair> pairs, Prepare prepare) {
  std::vector<char*> args(argv, argv + argc);
  const bool json = TranslateJsonFlag(&args);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  prepare();
  if (json) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace krel::bench
