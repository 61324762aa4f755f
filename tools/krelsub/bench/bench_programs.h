// The benchmark programs `krelsub bench` knows how to run: each one's
// arguments for a full run and for the smoke run (one pass over a tiny
// workload, so that a benchmark that no longer runs is caught by the test
// suite), and whether it belongs to the end-to-end set.
#pragma once

#include <string>
#include <vector>

namespace krelsub::bench {

struct BenchProgram {
  // the executable is BUILD/bench/NAME_bench
  const char* name;
  // one of the real-process benchmarks `krelsub bench e2e` runs
  bool end_to_end;
  std::vector<std::string> full_args;
  std::vector<std::string> smoke_args;
};

// Every benchmark the tool knows; a built benchmark missing here is run
// with no arguments (full) or only listed (smoke).
const std::vector<BenchProgram>& KnownPrograms();
// The entry for `name`, or nullptr.
const BenchProgram* FindProgram(const std::string& name);

}  // namespace krelsub::bench
