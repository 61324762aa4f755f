// The charts `krelsub bench --plot DIR` writes from the gathered figures:
// per layout and subscriber count, the latency distribution (p50, p99,
// p99.9) of each mechanism; per layout, the changes known per second
// against the number of subscribers, the library's and ZeroMQ's.
#pragma once

#include <string>
#include <vector>

#include "bench_figures.h"

namespace krelsub::bench {

// Writes the charts into `folder` (made if missing) and gives the files
// written; a chart whose figures are not among `figures` is left out.
std::vector<std::string> WritePlots(const std::string& folder, const std::vector<Figure>& figures,
                                    const Machine& machine, std::string* error);

}  // namespace krelsub::bench
