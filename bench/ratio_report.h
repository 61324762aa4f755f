// A console report for Google Benchmark runs that also prints, after the
// table, the ratio of each measured call to its peer in the same run.
// --json prints Google Benchmark's JSON instead, without the ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "figure_lines.h"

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
  RatioReporter(std::vector<RatioPair> pairs, bool colour)
      : ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular), pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the mean stands for the benchmark.
      if (run.error_occurred) continue;
      if (!run.aggregate_name.empty() && run.aggregate_name != "mean") continue;
      nanoseconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) {
        if (name.rfind("ns_per_", 0) != 0) continue;
        // An inverted rate is seconds per item; a plain counter is in ns.
        const bool seconds = (counter.flags & benchmark::Counter::kIsRate) &&
                             (counter.flags & benchmark::Counter::kInvert);
        per_item_[run.run_name.function_name + " " + name] =
            seconds ? counter.value * 1e9 : counter.value;
      }
    }
  }

  // The figure lines for `krelsub bench` (figure_lines.h): each pair's
  // measured run beside its peer, then every other run alone.
  void PrintFigures(const std::string& group) const {
    std::map<std::string, bool> paired;
    for (const RatioPair& pair : pairs_) {
      const auto measured = nanoseconds_.find(pair.measured);
      const auto peer = nanoseconds_.find(pair.peer);
      if (measured == nanoseconds_.end()) continue;
      PrintFigure(group, pair.measured, measured->second, "ns", pair.peer,
                  peer == nanoseconds_.end() ? 0.0 : peer->second);
      paired[pair.measured] = true;
    }
    for (const auto& [name, ns] : nanoseconds_) {
      if (!paired.count(name)) PrintFigure(group, name, ns, "ns");
    }
    // Counters in nanoseconds per item (per subscriber, per held pair...).
    for (const auto& [name, ns] : per_item_) PrintFigure(group + " counter", name, ns, "ns");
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
  // "RUN COUNTER" -> value, for the counters named ns_per_*
  std::map<std::string, double> per_item_;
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

// Google Benchmark colours its table whenever TERM names a colour
// terminal, even into a pipe or a file, and a reporter of our own is
// coloured as it was made: without a --benchmark_color of the caller's,
// colours are asked for only when standard output is a terminal. Call
// before benchmark::Initialize; gives whether to colour.
inline bool ColourOnlyOnTerminal(std::vector<char*>* args) {
  static char no_colour[] = "--benchmark_color=false";
  for (char* arg : *args) {
    if (std::strncmp(arg, "--benchmark_color", 17) == 0) {
      return std::strcmp(arg, "--benchmark_color=false") != 0 &&
             std::strcmp(arg, "--benchmark_color=no") != 0;
    }
  }
  if (isatty(STDOUT_FILENO) != 0) return true;
  args->push_back(no_colour);
  return false;
}

// Takes --figures out of `args`; true when it was there.
inline bool TakeFiguresFlag(std::vector<char*>* args) {
  const size_t before = args->size();
  std::erase_if(*args, [](char* arg) { return std::strcmp(arg, "--figures") == 0; });
  return args->size() != before;
}

// The program's name, for the group of its figure lines.
inline std::string ProgramName(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  std::string name = slash ? slash + 1 : argv0;
  const size_t suffix = name.rfind("_bench");
  return suffix == std::string::npos ? name : name.substr(0, suffix);
}

// Runs the registered benchmarks: with --json as JSON, else as a table
// followed by the ratios of `pairs` (and, with --figures, the figure
// lines). `prepare` runs once before them.
template <typename Prepare>
int RunWithRatios(int argc, char** argv, std::vector<RatioPair> pairs, Prepare prepare) {
  std::vector<char*> args(argv, argv + argc);
  const bool figures = TakeFiguresFlag(&args);
  const bool json = TranslateJsonFlag(&args);
  const bool colour = ColourOnlyOnTerminal(&args);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  prepare();
  if (json) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    RatioReporter reporter(std::move(pairs), colour);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    if (figures) reporter.PrintFigures(ProgramName(argv[0]));
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace krel::bench
