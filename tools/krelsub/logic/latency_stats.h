// Percentiles of latency samples.
#pragma once

#include <cstdint>
#include <vector>

namespace krelsub::demo {

// The nearest-rank percentile p (0 < p <= 100) of the samples: the smallest
// sample that at least p percent of them do not exceed. 0 for no samples.
uint64_t Percentile(std::vector<uint64_t> samples, double p);

}  // namespace krelsub::demo
