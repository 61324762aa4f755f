// `krelsub stress-server FOLDER SUBSCRIBERS`: the server of a crash run. It
// sets up (carrying on the region when an earlier one was killed), then
// reports values until told to end (SIGTERM): checked values of the caching
// subscribers' own pairs, numbered 1, 2, 3, ... per pair across its
// restarts, once FOLDER/go exists and until FOLDER/stop does, and unchecked
// changes of the churn records throughout. It wakes subscribers after each
// round and sweeps every 20 ms. Its log is FOLDER/server.log
// (logic/stress_verdict.h); it prints "ready" once set up and "stopped"
// once it no longer reports checked values.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "KrelSubAPI.h"
#include "commands.h"
#include "logic/demo_value_block.h"
#include "logic/stress_verdict.h"
#include "stress_common.h"
#include "tool_support.h"

namespace krelsub {
namespace {

using stress::CallMeter;

constexpr int64_t kSweepIntervalNs = 20'000'000;
constexpr int64_t kSetupPatienceNs = 5'000'000'000;

void Say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// The next value of every checked pair: one past the last the log says was
// (or may have been) reported.
std::map<std::pair<int32_t, int32_t>, int64_t> NextValues(const std::string& path) {
  std::map<std::pair<int32_t, int32_t>, int64_t> next;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    int32_t k = 0, f = 0;
    long long v = 0;
    if (std::sscanf(line.c_str(), "u %d %d %lld", &k, &f, &v) == 3) next[{k, f}] = v + 1;
  }
  return next;
}

int32_t Report(int32_t record, int32_t field, int32_t value) {
  demo::DemoValueBlock block{value, 0, 0, _XUSTS{0, 0}};
  return X_ProcessSubscriptionData(_IDANDFT{record, field}, demo::kDemoDataType, &block,
                                   _XUSTS{1700000000, value % 1000000});
}

}  // namespace

int RunStressServer(int argc, char** argv) {
  uint32_t subscribers = 0;
  if (argc != 2 || !ParseUnsigned(argv[1], &subscribers) || subscribers == 0) return 2;
  CatchStopSignals();
  const std::string folder = argv[0];
  const std::string log_path = stress::RunFile(folder, "server.log");
  auto next = NextValues(log_path);
  stress::AppendLog log(log_path);
  if (!log.ok()) return 2;
  log.Line("s");
  const std::string cache = stress::RunFile(folder, "cache");
  const int64_t give_up = MonotonicNanos() + kSetupPatienceNs;
  for (;;) {
    const int32_t result = X_SetupSubscriptionAPI(stress::kMaxSubscribers, stress::kMaxPairs,
                                                  stress::kTimeoutMinutes,
                                                  stress::kCacheFileUnits, cache.c_str());
    if (result == 0) break;
    // What a killed predecessor left must not keep the next server out.
    log.Line("setup " + std::to_string(result));
    if (MonotonicNanos() > give_up || StopRequested()) {
      std::printf("setup failed %d\n", result);
      return 3;
    }
    usleep(10000);
  }
  Say("ready");
  CallMeter meter(&log);
  stress::Random random(static_cast<uint64_t>(getpid()) * 7919u + 1);
  bool go = false, stopped = false;
  int64_t next_sweep = MonotonicNanos();
  while (!StopRequested()) {
    if (!go) go = stress::RunFileExists(folder, "go");
    if (go && !stopped && stress::RunFileExists(folder, "stop")) {
      stopped = true;
      Say("stopped");
    }
    if (go && !stopped) {
      const auto k = static_cast<int32_t>(random.Below(subscribers));
      const auto f = static_cast<int32_t>(1 + random.Below(stress::kCoreFields));
      int64_t& value = next[{k, f}];
      if (value == 0) value = 1;
      log.Line("u " + std::to_string(k) + " " + std::to_string(f) + " " + std::to_string(value));
      const int64_t started = CallMeter::Start();
      const int32_t reported = Report(stress::kCoreRecordBase + k, f, static_cast<int32_t>(value));
      meter.Done(started);
      log.Line("d");
      if (reported != 0) log.Line("error report " + std::to_string(reported));
      ++value;
    }
    const auto record = static_cast<int32_t>(random.Below(stress::kChurnRecords));
    const auto field = static_cast<int32_t>(1 + random.Below(stress::kChurnFields));
    int64_t started = CallMeter::Start();
    const bool subscribed = X_IsSubscribed(record, field, 0) != 0;
    meter.Done(started);
    if (subscribed) {
      started = CallMeter::Start();
      Report(record, field, static_cast<int32_t>(random.Below(1000000)));
      meter.Done(started);
    }
    started = CallMeter::Start();
    X_WakeUpSubscribers();
    meter.Done(started);
    if (MonotonicNanos() >= next_sweep) {
      started = CallMeter::Start();
      X_CleanupSubscribers();
      meter.Done(started);
      next_sweep = MonotonicNanos() + kSweepIntervalNs;
    }
    usleep(200);
  }
  meter.Flush();
  log.Line("e");
  X_EndSubscriptionAPI();
  return 0;
}

}  // namespace krelsub
