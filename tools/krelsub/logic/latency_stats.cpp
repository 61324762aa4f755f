/*
 * Picks one rank without sorting fully, on its own copy because nth_element reorders it: for p =
 * 50 and 5 samples, ceil(2.5) = 3 gives the third smallest.
 */
#include "logic/latency_stats.h"

#include <algorithm>
#include <cmath>

namespace krelsub::demo {

uint64_t Percentile(std::vector<uint64_t> samples, double p) {
  if (samples.empty()) return 0;
  const double n = static_cast<double>(samples.size());
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * n));
  // A rank of 0 would make rank - 1 below wrap around.
  rank = std::clamp<size_t>(rank, 1, samples.size());
  const auto nth = samples.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(samples.begin(), nth, samples.end());
  return *nth;
}

}  // namespace krelsub::demo
