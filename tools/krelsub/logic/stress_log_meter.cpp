/*
 * Adds up figures from a log that arrives in pieces: Feed cuts the text into whole lines and Line
 * updates the counters from each.
 */
#include "logic/stress_log_meter.h"

#include <cstdlib>

namespace krelsub::stress {

namespace {
constexpr size_t kMaxErrors = 20;
}  // namespace

void LogMeter::Feed(const std::string& chunk) {
  partial_ += chunk;
  size_t begin = 0;
  for (size_t end; (end = partial_.find('\n', begin)) != std::string::npos; begin = end + 1) {
    Line(partial_.substr(begin, end - begin));
  }
  // What is left is an unfinished line, kept until its newline arrives.
  partial_.erase(0, begin);
}

void LogMeter::Line(const std::string& line) {
  if (line == "s") {
    // Running counts restart with each incarnation: "o 5", "o 9", "s", "o 2" make 9 + 2 = 11
    // calls.
    finished_calls_ += current_calls_;
    current_calls_ = 0;
  } else if (line.rfind("o ", 0) == 0) {
    current_calls_ = std::strtoull(line.c_str() + 2, nullptr, 10);
  } else if (line.rfind("t ", 0) == 0) {
    const int64_t ns = std::strtoll(line.c_str() + 2, nullptr, 10);
    if (ns > longest_ns_) longest_ns_ = ns;
  } else if (line.rfind("v ", 0) == 0) {
    ++values_;
  } else if (line.rfind("error", 0) == 0 && errors_.size() < kMaxErrors) {
    errors_.push_back(line);
  }
}

}  // namespace krelsub::stress
