// Churn: 64 caching subscriber processes (100 pairs each, cache argument 1)
// subscribe and unsubscribe in a loop while the server reports changes of
// their pairs, 1,000 per X_WakeUpSubscribers; a steady subscriber holds
// all 6,400 pairs and collects throughout, so the server always has work.
// Figure: the server's update rate during the churn against its rate with
// the same 64 subscribers subscribed once and reading (the phase before, in
// the same run). Target: >= 50%.
//
// Checked: every collect reports only pairs the subscription holds, none
// twice; every cached value is of a held pair, of cache type 2 and size 4,
// and a pair's values come out in increasing order within one
// subscription (the server's value is its count of that pair's changes);
// a subscriber that stays subscribed reads some values.
//
//   build/bench/churn_bench [--seconds S] [--only default|tuned] [--json]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "bench_procs.h"
#include "library_calls.h"

using namespace krel::bench;

namespace {

constexpr int kChurners = 64;
constexpr int kPairsPerChurner = 100;
constexpr int kTotalPairs = kChurners * kPairsPerChurner;
constexpr int kUpdatesPerWake = 1000;
// 7919 shares no factor with the 6,400 pairs, so repeated steps touch each pair once before any
// comes round again, and the 1,000 updates of one wake fall on 1,000 different pairs.
constexpr int kStride = 7919;
constexpr double kRoleTimeoutS = 180.0;

// Four fields per record: index 0 is {1000, 1}, index 5 is {1001, 2} and index 6399 is {2599, 4}.
// IndexOf must stay the exact inverse.
_IDANDFT PairOf(int g) { return _IDANDFT{1000 + g / 4, g % 4 + 1}; }

// Takes {1001, 2} back to 1 * 4 + 2 - 1 = 5. The -1 for a foreign pair stays negative when callers
// subtract their first index, so one range check catches both cases.
int IndexOf(int32_t record, int32_t field) {
  if (record < 1000 || field < 1 || field > 4) return -1;
  const int g = (record - 1000) * 4 + field - 1;
  return g < kTotalPairs ? g : -1;
}

// The server moves through these in rising order. Subscribers block while the phase is kSettingUp
// and poll it afterwards.
enum Phase : uint32_t { kSettingUp = 0, kSteady = 1, kChurn = 2, kStopped = 3 };

// Each report starts on its own cache line, so subscribers counting in separate processes do not
// slow each other down.
struct alignas(64) ChurnerReport {
  int64_t cycles;
  int64_t values_read;
  int64_t pairs_collected;
  int32_t failed;
  // The text is stored inline because the block is shared between processes, where a pointer into
  // one process's heap would mean nothing to another.
  char error[200];
};

// Shared by the top process and every role. The plain integers are written by the server and read
// by the top process once the roles have ended; the atomics do the signalling before that.
struct Control {
  alignas(64) std::atomic<uint32_t> phase;
  alignas(64) std::atomic<int> server_ready;
  std::atomic<int> subscribers_ready;
  std::atomic<int> start;
  std::atomic<int> finished;
  int64_t steady_updates, steady_ns, churn_updates, churn_ns;
  // The extra slot, index 64, belongs to the steady subscriber.
  ChurnerReport churners[kChurners + 1];
};

// Keeps only the first failure, so later errors that follow from it do not hide the cause. The
// subscriber loops stop once failed is set.
void Report(ChurnerReport* report, const std::string& text) {
  if (report->failed) return;
  report->failed = 1;
  std::snprintf(report->error, sizeof report->error, "%s", text.c_str());
}

// ---- server ------------------------------------------------------------

int RunServer(Control* control, double seconds, const char* cache_folder) {
  if (X_SetupSubscriptionAPI(kChurners + 8, kTotalPairs, 30, 1024, cache_folder) != 0) {
    Fail("X_SetupSubscriptionAPI");
  }
  // Set only after setup has succeeded, because the top process starts the subscribers as soon as
  // it sees this.
  control->server_ready.store(1);
  if (!AwaitAtLeast(control->start, 1, kRoleTimeoutS)) Fail("server: no start");
  // Counts carry over from the steady phase into the churn phase, so a pair's values keep rising
  // for the whole run.
  std::vector<int32_t> changes(kTotalPairs, 0);
  int next = 0;
  // The 3 and the 11 are constants that Drain looks for in every cached value.
  LongValue value{0, 3, 0, _XUSTS{11, 12}};
  // Runs whole batches until the time is up. The clock is read once per batch, so at least one
  // batch runs and the end may be overshot; the rate stays right because the time really spent is
  // returned, not the time asked for.
  auto run = [&](double s, int64_t* updates, int64_t* ns) {
    const int64_t start = NowNs();
    const int64_t until = start + static_cast<int64_t>(s * 1e9);
    int64_t done = 0, now = start;
    do {
      for (int i = 0; i < kUpdatesPerWake; ++i) {
        // From 0 this goes to 1519, then to 3038, wrapping at 6,400.
        next = (next + kStride) % kTotalPairs;
        // Incremented before use, so a pair's first value is 1 and passes the subscriber's check
        // against its starting 0.
        value.value = ++changes[next];
        if (X_ProcessSubscriptionData(PairOf(next), -19, &value, _XUSTS{1700000000, i}) != 0) {
          Fail("X_ProcessSubscriptionData");
        }
      }
      X_WakeUpSubscribers();
      done += kUpdatesPerWake;
      now = NowNs();
    } while (now < until);
    *updates = done;
    *ns = now - start;
  };
  control->phase.store(kSteady);
  // Only this change needs a futex wake, as subscribers block on the phase only during setup. They
  // notice later changes between their bounded waits.
  FutexWakeAll(&control->phase);
  run(seconds, &control->steady_updates, &control->steady_ns);
  control->phase.store(kChurn);
  run(seconds, &control->churn_updates, &control->churn_ns);
  control->phase.store(kStopped);
  // One more wake after the last phase change, for subscribers still waiting for an update.
  X_WakeUpSubscribers();
  // Waits for all 65 subscribers to unsubscribe before the API is ended beneath them.
  if (!AwaitAtLeast(control->finished, kChurners + 1, kRoleTimeoutS)) Fail("server: no finish");
  X_EndSubscriptionAPI();
  return 0;
}

// ---- subscribers -------------------------------------------------------

class Subscription {
 public:
  Subscription(ChurnerReport* report, int first, int count, int32_t cache)
      : report_(report), first_(first), count_(count), cache_(cache), last_value_(count, 0),
        seen_(count, 0) {}

  bool Open(const std::string& name) {
    std::vector<_IDANDFT> pairs(count_);
    for (int i = 0; i < count_; ++i) pairs[i] = PairOf(first_ + i);
    std::vector<int16_t> masks(count_, 0);
    std::vector<int32_t> results(count_, 0);
    const int32_t result = X_Subscribe(pairs.data(), count_, 0, masks.data(), cache_,
                                       results.data(), name.c_str(), 0, &handle_);
    if (result != 0) {
      Report(report_, "X_Subscribe " + std::to_string(result));
      return false;
    }
    // A call that succeeds as a whole can still refuse single pairs, so each result is checked. On
    // a refusal handle_ keeps what X_Subscribe stored, and a later Close can still release it.
    for (int32_t r : results) {
      if (r != 0) {
        Report(report_, "X_Subscribe pair result " + std::to_string(r));
        return false;
      }
    }
    // Order is checked within one subscription only, so the baselines restart here. seen_ needs no
    // reset because collects_ keeps rising across subscriptions.
    std::fill(last_value_.begin(), last_value_.end(), 0);
    return true;
  }

  void Close() {
    // Makes a second Close harmless; RunChurner relies on this after its churn loop.
    if (handle_ == 0) return;
    const int32_t result = X_Unsubscribe(handle_);
    if (result != 0) Report(report_, "X_Unsubscribe " + std::to_string(result));
    handle_ = 0;
  }

  void Wait(uint32_t ms) {
    const int32_t result = X_WaitForUpdate(handle_, ms);
    // Result -2042 is accepted like 0, and the callers go on to collect either way.
    if (result != 0 && result != -2042) {
      Report(report_, "X_WaitForUpdate " + std::to_string(result));
    }
  }

  void Collect() {
    _IDANDFT* pairs = nullptr;
    int16_t* codes = nullptr;
    int32_t count = 0;
    const int32_t result = X_GetChangedFields(handle_, &pairs, &count, &codes);
    if (result != 0) return Report(report_, "X_GetChangedFields " + std::to_string(result));
    // Numbers this collect. Stamping seen_ with the number finds duplicates without clearing the
    // vector each time: a pair already stamped 7 during collect 7 was reported twice. Numbers
    // start at 1, so the initial zeros match nothing.
    ++collects_;
    for (int32_t i = 0; i < count; ++i) {
      // For churner 2, whose first index is 200, {1050, 1} has index 200 and becomes local 0.
      const int local = IndexOf(pairs[i].RecordId, pairs[i].FieldTag) - first_;
      if (local < 0 || local >= count_) return Report(report_, "collected a pair not held");
      if (seen_[local] == collects_) return Report(report_, "collected a pair twice");
      seen_[local] = collects_;
    }
    if (count > 0) {
      X_FreeDataBuffer(handle_, pairs);
      X_FreeDataBuffer(handle_, codes);
    }
    report_->pairs_collected += count;
  }

  // Reads every queued value out.
  void Drain() {
    for (;;) {
      int32_t record = 0, field = 0;
      _XUSTS stamp{}, aux_stamp{};
      int16_t type = 0, size = 0, aux_word = 0, quality = 0;
      void* value = nullptr;
      const int32_t result = X_GetCachedValue(handle_, &record, &field, &stamp, &type, &value,
                                              &size, nullptr, &aux_word, &quality, &aux_stamp);
      // The normal way out of the loop: nothing is left to read.
      if (result == -2037) return;
      if (result != 0) return Report(report_, "X_GetCachedValue " + std::to_string(result));
      const int local = IndexOf(record, field) - first_;
      int32_t v = 0;
      // Copied before the buffer is freed, and only when it is known to hold four bytes. Otherwise
      // v stays 0 and the type check below reports the value.
      if (type == 2 && size == 4) std::memcpy(&v, value, 4);
      X_FreeDataBuffer(handle_, value);
      if (local < 0 || local >= count_) return Report(report_, "cached value of a pair not held");
      if (type != 2 || size != 4 || aux_word != 3 || aux_stamp.Seconds != 11) {
        return Report(report_, "cached value of the wrong type or contents");
      }
      // Gaps are fine but repeats are not: after 5, an 8 passes and another 5 fails.
      if (v <= last_value_[local]) return Report(report_, "cached values out of order");
      last_value_[local] = v;
      ++report_->values_read;
    }
  }

  bool open() const { return handle_ != 0; }

 private:
  ChurnerReport* report_;
  int first_, count_;
  int32_t cache_;
  int32_t handle_ = 0;
  uint32_t collects_ = 0;
  std::vector<int32_t> last_value_;
  std::vector<uint32_t> seen_;
};

// Churner k holds pairs 100k to 100k + 99, so no two churners share a pair. It reads through one
// long subscription in the steady phase, then opens and closes short ones until the server stops.
int RunChurner(Control* control, int index) {
  ChurnerReport* report = &control->churners[index];
  const std::string name = "churn" + std::to_string(index);
  Subscription subscription(report, index * kPairsPerChurner, kPairsPerChurner, 1);
  if (!subscription.Open(name)) Fail(report->error);
  // Counted only once subscribed, so the steady phase cannot begin before every subscriber is in
  // place.
  control->subscribers_ready.fetch_add(1);
  FutexWaitWhile(&control->phase, kSettingUp);
  // Subscribed once, reading.
  while (control->phase.load() == kSteady && !report->failed) {
    subscription.Wait(20);
    subscription.Collect();
    subscription.Drain();
  }
  // Tested before the churn loop, whose reads would otherwise hide a steady phase that delivered
  // nothing.
  if (report->values_read == 0 && !report->failed) {
    Report(report, "no cached value read while subscribed");
  }
  // The churn loop subscribes again under the same name, so this subscription is given up first.
  subscription.Close();
  // Subscribe, look once, leave, again.
  while (control->phase.load() == kChurn && !report->failed) {
    if (!subscription.Open(name)) break;
    // A short wait keeps the cycles quick; a cycle that sees no update still counts.
    subscription.Wait(1);
    subscription.Collect();
    subscription.Drain();
    subscription.Close();
    ++report->cycles;
  }
  subscription.Close();
  // Raised after a failure too, so the server is not left waiting for this subscriber until its
  // timeout.
  control->finished.fetch_add(1);
  return report->failed ? 1 : 0;
}

// Subscribes with cache argument 0, so it collects changes but has no Drain step. It stays
// subscribed through both measured phases.
int RunSteady(Control* control) {
  ChurnerReport* report = &control->churners[kChurners];
  Subscription subscription(report, 0, kTotalPairs, 0);
  if (!subscription.Open("steady")) Fail(report->error);
  control->subscribers_ready.fetch_add(1);
  FutexWaitWhile(&control->phase, kSettingUp);
  while (control->phase.load() != kStopped && !report->failed) {
    subscription.Wait(20);
    subscription.Collect();
  }
  if (report->pairs_collected == 0 && !report->failed) Report(report, "collected nothing");
  subscription.Close();
  control->finished.fetch_add(1);
  return report->failed ? 1 : 0;
}

// ---- top process -------------------------------------------------------

struct Result {
  Config config;
  double steady_per_s, churn_per_s, cycles_per_s;
};

// For each configuration, starts the server, then the subscribers once it is ready, and releases
// the server when all have subscribed. Rates are worked out after every role has ended.
int RunAll(const Options& options) {
  const std::string prefix = UseOwnIpcPrefix("churn");
  TempFolder cache("churn");
  TempFolder logs("churn-logs");
  SharedBlock<Control> control;
  std::vector<Result> results;
  const bool ok = RunEachConfig(options, logs.path(), [&](Config config) {
    // The ready and finished counters only go up, so each configuration must begin with a cleared
    // block.
    control.Clear();
    const std::string fd = std::to_string(control.fd());
    std::vector<pid_t> roles{
        SpawnRole({"--role-server", fd, std::to_string(options.seconds), cache.path()})};
    std::vector<std::string> names{"server"};
    if (!AwaitRolesReady(control->server_ready, 1, kRoleTimeoutS)) {
      KillRoles(roles);
      return false;
    }
    roles.push_back(SpawnRole({"--role-steady", fd}));
    names.push_back("steady subscriber");
    for (int k = 0; k < kChurners; ++k) {
      roles.push_back(SpawnRole({"--role-churner", fd, std::to_string(k)}));
      names.push_back("churner " + std::to_string(k));
    }
    if (!AwaitRolesReady(control->subscribers_ready, kChurners + 1, kRoleTimeoutS)) {
      KillRoles(roles);
      return false;
    }
    control->start.store(1);
    bool passed = AwaitRoles(roles, names);
    int64_t cycles = 0;
    for (int k = 0; k <= kChurners; ++k) {
      const ChurnerReport& report = control->churners[k];
      if (report.failed) {
        std::fprintf(stderr, "%s: %s\n", names[k + 1].c_str(), report.error);
        passed = false;
      }
      cycles += report.cycles;
    }
    // Both times are divisors below, so a phase that recorded none fails the run.
    if (!passed || control->steady_ns <= 0 || control->churn_ns <= 0) return false;
    // Counts over nanoseconds become rates per second: 6,000,000 updates in 3,000,000,000 ns give
    // 2,000,000. Cycles are divided by the churn phase's time alone.
    results.push_back(Result{config, control->steady_updates * 1e9 / control->steady_ns,
                             control->churn_updates * 1e9 / control->churn_ns,
                             cycles * 1e9 / control->churn_ns});
    return true;
  });
  if (!EndRuns(ok, "churn_bench", prefix)) return 1;
  if (options.json) {
    // The ratio is a fraction here, 0.500 at the target, while the table below prints it as 50%.
    std::printf("{\"benchmark\": \"churn\", \"seconds\": %.2f, \"churners\": %d, "
                "\"pairs_per_churner\": %d, \"results\": [",
                options.seconds, kChurners, kPairsPerChurner);
    for (size_t i = 0; i < results.size(); ++i) {
      const Result& r = results[i];
      std::printf("%s{\"config\": \"%s\", \"server_updates_per_s_without_churn\": %.0f, "
                  "\"server_updates_per_s_with_churn\": %.0f, \"churn_cycles_per_s\": %.0f, "
                  "\"ratio\": %.3f}",
                  i ? ", " : "", ConfigName(r.config), r.steady_per_s, r.churn_per_s,
                  r.cycles_per_s, r.churn_per_s / r.steady_per_s);
    }
    std::printf("]}\n");
    return 0;
  }
  std::printf("churn: %d caching subscribers of %d pairs, subscribe/read/unsubscribe in a loop; "
              "%.1f s per phase\n\n",
              kChurners, kPairsPerChurner, options.seconds);
  std::printf("%-8s %20s %20s %16s %7s\n", "config", "upd/s without churn", "upd/s with churn",
              "churn cycles/s", "ratio");
  for (const Result& r : results) {
    std::printf("%-8s %20.0f %20.0f %16.0f %6.0f%%\n", ConfigName(r.config), r.steady_per_s,
                r.churn_per_s, r.cycles_per_s, 100.0 * r.churn_per_s / r.steady_per_s);
  }
  std::printf("target: with churn >= 50%% of without\n");
  return 0;
}

}  // namespace

// The same program serves as top process and as every role. A role's own arguments begin at
// argv[3], after the role name and the shared block's descriptor, and the exact argc tests keep a
// short command line from being read past its end.
int main(int argc, char** argv) {
  if (IsRole(argc, argv) && argc >= 3) {
    return RunRole<Control>(argv, [&](const std::string& role, Control* control) {
      if (role == "--role-server" && argc == 5) {
        return RunServer(control, std::atof(argv[3]), argv[4]);
      }
      if (role == "--role-churner" && argc == 4) return RunChurner(control, std::atoi(argv[3]));
      if (role == "--role-steady" && argc == 3) return RunSteady(control);
      return kUnknownRole;
    });
  }
  const Options options = ParseOptions(
      argc, argv, 3.0, 1, "churn_bench [--seconds S] [--only default|tuned] [--json]");
  InstallInterruptHandler();
  return RunAll(options);
}
