// The two configurations of a benchmark that calls the library in its own
// process: first as a fresh installation runs it (no KREL_LOGS_PATH), then
// tuned, with a log folder named (the logger initialised, every level off).
// Once named, the folder stays in force for the process, so every default
// run comes before the first tuned one.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "bench_procs.h"

namespace krel::bench {

// The start, as a fresh installation: the benchmark's own shared-object
// names (UseOwnIpcPrefix), no log folder, and a registry file named that
// does not exist, so that naming a log folder later switches no level on.
inline void UseFreshInstallation(const char* tag) {
  UseOwnIpcPrefix(tag);
  unsetenv("KREL_LOGS_PATH");
  setenv("KREL_REGISTRY_FILE", "/nonexistent/krel-bench-registry.ini", 1);
}

// Names a log folder, so that the process's logger initialises (levels
// off) at its next call and stays so: the runs after this one are tuned.
inline void UseLogsPath() { setenv("KREL_LOGS_PATH", "/tmp/krel-bench-logs", 1); }

// A Google Benchmark run to measure in both configurations.
struct BothConfigs {
  const char* name;  // registered as NAME_Default and NAME_LogsPath
  void (*run)(benchmark::State&);
};

// Registers each of `runs` as NAME_Default, then each again as
// NAME_LogsPath, which names the log folder first; with `real_time` they
// are timed by the wall clock. Returns true, for a namespace-scope
// initialiser: the runs then take their place in registration order among
// the BENCHMARK()s of the file.
inline bool RegisterDefaultThenLogsPath(std::initializer_list<BothConfigs> runs,
                                        bool real_time = false) {
  for (const BothConfigs& r : runs) {
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark((std::string(r.name) + "_Default").c_str(), r.run);
    if (real_time) b->UseRealTime();
  }
  for (const BothConfigs& r : runs) {
    auto run = r.run;
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
        (std::string(r.name) + "_LogsPath").c_str(), [run](benchmark::State& state) {
          UseLogsPath();
          run(state);
        });
    if (real_time) b->UseRealTime();
  }
  return true;
}

}  // namespace krel::bench
