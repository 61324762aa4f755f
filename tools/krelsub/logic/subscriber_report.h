// What a demo subscriber process tells the server when it ends, as lines
// of text on its standard output: "KEY VALUE..." each, closed by "end".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krelsub::demo {

struct SubscriberReport {
  // Wake-ups that X_WaitForUpdate returned, and waits that timed out.
  uint64_t wakes = 0;
  uint64_t timeouts = 0;
  // Collects that returned at least one pair, and the pairs they returned.
  uint64_t collects = 0;
  // Of those, the ones right after a wait that timed out: pairs found
  // without a wake-up.
  uint64_t unwoken_collects = 0;
  uint64_t reported_pairs = 0;
  // Reported pairs the subscription does not hold, and reported pairs whose
  // code was not the one for a changed field.
  uint64_t foreign_pairs = 0;
  uint64_t bad_codes = 0;
  // Nanoseconds from the server's latest wake call to the return of each
  // wait.
  std::vector<uint64_t> latencies_ns;
  // The distinct pairs reported, as PairSet hex.
  std::string seen_hex;
  // Caching subscriber only: values read, faulty values (wrong pair, type,
  // size or carried words), the first fault in words, and the first and
  // last value read per pair (0: none).
  uint64_t cache_read = 0;
  uint64_t cache_faults = 0;
  std::string first_cache_fault;
  std::vector<int64_t> cache_first;
  std::vector<int64_t> cache_last;
};

std::string FormatReport(const SubscriberReport& report);
// Nothing when a line is malformed, a key unknown, or "end" is missing.
std::optional<SubscriberReport> ParseReport(std::string_view text);

}  // namespace krelsub::demo
