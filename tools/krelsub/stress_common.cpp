/*
 * Gives cooperating processes empty marker files to signal by existence, append-only logs, a timer
 * that records library calls in such a log, and seeded random numbers.
 */
#include "stress_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_support.h"

namespace krelsub::stress {

std::string RunFile(const std::string& folder, const char* name) { return folder + "/" + name; }

bool RunFileExists(const std::string& folder, const char* name) {
  struct stat st {};
  return ::stat(RunFile(folder, name).c_str(), &st) == 0;
}

void MakeRunFile(const std::string& folder, const char* name) {
  // Without O_EXCL or O_TRUNC, making a file that already exists changes nothing; a failure to
  // create it goes unreported.
  const int fd = ::open(RunFile(folder, name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

AppendLog::AppendLog(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}

AppendLog::~AppendLog() {
  if (fd_ >= 0) ::close(fd_);
}

void AppendLog::Line(const std::string& text) {
  if (fd_ < 0) return;
  const std::string line = text + "\n";
  // One write: O_APPEND puts the whole line at the end at once.
  (void)!::write(fd_, line.data(), line.size());
}

int64_t CallMeter::Start() { return MonotonicNanos(); }

void CallMeter::Done(int64_t started_ns) {
  const int64_t took = MonotonicNanos() - started_ns;
  if (took > longest_ns_) {
    longest_ns_ = took;
    log_->Line("t " + std::to_string(took));
  }
  // The line holds the running total, not an increment: a process killed after 300 calls leaves "o
  // 256", losing 44.
  if (++calls_ % 256 == 0) Flush();
}

void CallMeter::Flush() { log_->Line("o " + std::to_string(calls_)); }

uint64_t Random::Next() {
  // Unsigned wraparound is intended; the odd step takes the state through all 2^64 values before
  // it repeats.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace krelsub::stress
