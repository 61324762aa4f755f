// Pieces the processes of a crash run (`krelsub stress`) share: the
// region's limits, the files the coordinator and its children talk
// through, the logs (logic/stress_verdict.h has their lines) and the timing
// of library calls.
#pragma once

#include <cstdint>
#include <string>

namespace krelsub::stress {

inline constexpr uint32_t kMaxSubscribers = 32;
inline constexpr uint32_t kMaxPairs = 64;
inline constexpr uint32_t kTimeoutMinutes = 30;
inline constexpr uint32_t kCacheFileUnits = 1024;
// Records the churn pairs come from, fields 1 .. kChurnFields.
inline constexpr int32_t kChurnRecords = 40;
inline constexpr int32_t kChurnFields = 4;
// A library call that takes longer than this counts as a hang.
inline constexpr int64_t kHangNs = 1'000'000'000;

// Files in the run's folder. The coordinator makes "go" once every caching
// subscriber holds its subscription (the server reports checked values
// only from then on), "stop" when the server is to stop reporting them, and
// "drain" when the subscribers are to read what is left and say so.
std::string RunFile(const std::string& folder, const char* name);
bool RunFileExists(const std::string& folder, const char* name);
void MakeRunFile(const std::string& folder, const char* name);

// A log a process appends whole lines to, one write each, so that a kill
// at any moment leaves whole lines.
class AppendLog {
 public:
  explicit AppendLog(const std::string& path);
  ~AppendLog();
  AppendLog(const AppendLog&) = delete;
  AppendLog& operator=(const AppendLog&) = delete;
  bool ok() const { return fd_ >= 0; }
  void Line(const std::string& text);

 private:
  int fd_;
};

// Counts a process's library calls and keeps the longest; logs "o N" (calls
// so far) every so often and "t NS" for each new longest call, so that a
// killed process's figures survive it.
class CallMeter {
 public:
  explicit CallMeter(AppendLog* log) : log_(log) {}
  // The current CLOCK_MONOTONIC, to pass to Done.
  static int64_t Start();
  void Done(int64_t started_ns);
  // Logs the count now.
  void Flush();

 private:
  AppendLog* log_;
  uint64_t calls_ = 0;
  int64_t longest_ns_ = 0;
};

// A small reproducible random source (splitmix64).
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // 0 .. bound - 1
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }

 private:
  uint64_t state_;
};

}  // namespace krelsub::stress
