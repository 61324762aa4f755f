// The running figures of one crash-run log (logic/stress_verdict.h has its
// lines), fed as the log grows: library calls made, checked values read,
// the longest call, and the error lines. A chunk may end in the middle of a
// line; the rest of it comes with the next chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krelsub::stress {

class LogMeter {
 public:
  void Feed(const std::string& chunk);

  // Calls counted by every incarnation so far ("o N" is a running count
  // within one incarnation, which "s" starts).
  uint64_t operations() const { return finished_calls_ + current_calls_; }
  // "v" lines.
  uint64_t values() const { return values_; }
  // The largest "t NS".
  int64_t longest_ns() const { return longest_ns_; }
  // Lines that begin with "error", the first few.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void Line(const std::string& line);

  std::string partial_;
  uint64_t finished_calls_ = 0;
  uint64_t current_calls_ = 0;
  uint64_t values_ = 0;
  int64_t longest_ns_ = 0;
  std::vector<std::string> errors_;
};

}  // namespace krelsub::stress
