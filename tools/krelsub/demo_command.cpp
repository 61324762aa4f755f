// `krelsub demo [SECONDS [RATE]]`: the main job. This process is the
// server: it sets a region up, starts one subscriber process per demo plan
// (krelsub demo-subscriber), changes fields at a steady rate for SECONDS
// (default 5) at RATE updates per second (default 200,000), kills the
// caching subscriber's process on the way and has a new one take its
// subscription over (demo_restart.h), then gathers each subscriber's
// report and checks it against what it must have seen. Exit status 0
// only when every check passes.
//
// Ctrl-C reaches the whole process group on a terminal; the subscriber
// processes ignore it, so that this process can stop the changes, let each
// subscriber take its last marks and report, and print what the shortened
// run measured. A second Ctrl-C ends the subscribers at once.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "child_process.h"
#include "command_help.h"
#include "commands.h"
#include "demo_environment.h"
#include "demo_restart.h"
#include "demo_summary.h"
#include "demo_updates.h"
#include "demo_words.h"
#include "logic/demo_ledger.h"
#include "logic/demo_options.h"
#include "logic/demo_plan.h"
#include "progress_line.h"
#include "tool_support.h"

namespace krelsub {
namespace {

// Region limits: room for every demo subscription and its pairs.
constexpr uint32_t kMaxSubscribers = 8;
constexpr uint32_t kMaxPairs = 4096;
constexpr uint32_t kTimeoutMinutes = 30;
// Cache queue ring of 4 MiB each, queuing stopped only beyond 1 GiB of
// overflow: the check wants every value.
constexpr uint32_t kCacheFileUnits = 4096;
constexpr uint32_t kStopQueuingUnits = 1024 * 1024;

constexpr uint32_t kWakeBatch = 250;
constexpr int64_t kWakeIntervalNs = 1'000'000;
// How long subscribers may take to subscribe, and to report after stop.
constexpr int64_t kReadyTimeoutNs = 20'000'000'000;
constexpr int64_t kReportTimeoutNs = 30'000'000'000;
constexpr uint64_t kStreamSeed = 0x6b72656c73756231ull;
// How often a wait for the subscribers looks for a second Ctrl-C.
constexpr int64_t kSignalLookNs = 100'000'000;

// The arguments of plan i's subscriber process.
std::vector<std::string> SubscriberArgs(size_t i, const DemoEnvironment& env,
                                        const DemoOptions& options) {
  return {"demo-subscriber", std::to_string(i), env.words_path(), std::to_string(options.seconds)};
}

// Starts the subscriber processes and waits until each has subscribed;
// `handles` gets their handles.
bool StartSubscribers(const std::vector<demo::SubscriberPlan>& plans,
                      const DemoEnvironment& env, const DemoOptions& options,
                      std::vector<ToolChild>* children, std::vector<int32_t>* handles) {
  for (size_t i = 0; i < plans.size(); ++i) {
    children->emplace_back();
    if (!children->back().Start(SubscriberArgs(i, env, options))) {
      std::fprintf(stderr, "krelsub demo: cannot start subscriber %s\n", plans[i].name);
      return false;
    }
  }
  const int64_t deadline = MonotonicNanos() + kReadyTimeoutNs;
  std::string names;
  for (size_t i = 0; i < plans.size(); ++i) {
    const std::optional<std::string> line = (*children)[i].ReadLine(deadline);
    uint32_t handle = 0;
    if (!line || line->rfind("ready ", 0) != 0 || !ParseUnsigned(line->c_str() + 6, &handle)) {
      const int status = (*children)[i].Wait(MonotonicNanos() + 1'000'000'000);
      std::fprintf(stderr, "krelsub demo: subscriber %s did not subscribe (%s)\n", plans[i].name,
                   status < 0 ? "no answer in time" : ("status " + std::to_string(status)).c_str());
      return false;
    }
    handles->push_back(static_cast<int32_t>(handle));
    names += std::string(" ") + plans[i].name + " (handle " + line->substr(6) + ")";
  }
  std::printf("  subscribed:%s\n", names.c_str());
  std::fflush(stdout);
  return true;
}

// A second Ctrl-C: the user will not wait for the reports.
bool ToldToHurry() { return StopSignalCount() >= 2; }

// The child's output to its end by deadline_ns; false when the deadline
// passed or the user told the demo to hurry first.
bool ReadReport(ToolChild* child, int64_t deadline_ns, std::string* text) {
  for (;;) {
    if (ToldToHurry()) return false;
    const int64_t slice = std::min(deadline_ns, MonotonicNanos() + kSignalLookNs);
    if (child->ReadToEnd(slice, text)) return true;
    if (MonotonicNanos() >= deadline_ns) return false;
  }
}

// children[i] is the process that reports for plan i.
std::vector<SubscriberOutcome> GatherReports(const std::vector<demo::SubscriberPlan>& plans,
                                             const std::vector<ToolChild*>& children) {
  std::vector<SubscriberOutcome> outcomes;
  const int64_t deadline = MonotonicNanos() + kReportTimeoutNs;
  for (size_t i = 0; i < plans.size(); ++i) {
    SubscriberOutcome o{plans[i], -1, std::nullopt, std::nullopt};
    std::string text;
    // Each child is read to its end before it is waited for, so none
    // blocks on a full pipe while the server waits for another.
    if (ReadReport(children[i], deadline, &text)) o.report = demo::ParseReport(text);
    if (!o.report && ToldToHurry()) {
      children[i]->Kill();
      o.cut_short = true;
    }
    o.exit_status = children[i]->Wait(deadline);
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

// The plan whose process is killed and restarted: the caching one.
std::optional<size_t> RestartedPlan(const std::vector<demo::SubscriberPlan>& plans) {
  for (size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].cache) return i;
  }
  return std::nullopt;
}

}  // namespace

int RunDemo(int argc, char** argv) {
  std::string problem;
  const std::optional<DemoOptions> parsed = ParseDemoOptions(argc, argv, &problem);
  if (!parsed) return UsageError("demo", problem);
  const DemoOptions options = *parsed;
  CatchStopSignals();
  DemoEnvironment env;
  if (!env.Prepare()) return 1;
  const std::vector<demo::SubscriberPlan>& plans = demo::DemoPlans();
  std::printf("krelsub demo: %zu subscriber processes, %u s of changes at %s updates/s on "
              "%d records x %d fields\n",
              plans.size(), options.seconds, Grouped(options.rate).c_str(), demo::kSpaceRecords,
              demo::kSpaceFields);
  std::printf("  IPC prefix \"%s\", cache folder %s%s\n", env.prefix().c_str(),
              env.cache_folder().c_str(),
              env.own_logs_path() ? ", trace logs (when switched on) in the same folder" : "");
  std::fflush(stdout);

  const int32_t setup = X_SetupSubscriptionAPIV2(kMaxSubscribers, kMaxPairs, kTimeoutMinutes,
                                                 kCacheFileUnits, env.cache_folder().c_str(),
                                                 kStopQueuingUnits);
  if (setup != 0) {
    std::fprintf(stderr, "krelsub demo: set-up failed: %s\n", ErrorText(setup).c_str());
    env.RemoveLeftovers();
    return 1;
  }
  std::unique_ptr<DemoWords> words = DemoWords::Create(env.words_path());
  std::vector<ToolChild> children;
  children.reserve(plans.size());
  std::vector<int32_t> handles;
  if (words == nullptr || !StartSubscribers(plans, env, options, &children, &handles)) {
    if (words == nullptr) std::fprintf(stderr, "krelsub demo: cannot make %s\n", env.words_path().c_str());
    for (ToolChild& child : children) child.Kill();
    X_EndSubscriptionAPI();
    env.RemoveLeftovers();
    return 1;
  }

  demo::UpdateStream stream(demo::kSpaceRecords, demo::kSpaceFields, kStreamSeed);
  demo::DemoLedger ledger(plans, demo::kSpaceRecords, demo::kSpaceFields);
  ProgressLine progress;
  const UpdateSettings settings{static_cast<int64_t>(options.seconds) * 1'000'000'000,
                                options.rate, kWakeBatch, kWakeIntervalNs};
  const std::optional<size_t> restarted = RestartedPlan(plans);
  std::optional<SubscriberRestart> restart;
  if (restarted) {
    std::vector<std::string> heir_args = SubscriberArgs(*restarted, env, options);
    heir_args.push_back("reconnect");
    restart.emplace(*restarted, &children[*restarted], handles[*restarted], &ledger,
                    std::move(heir_args), settings.duration_ns);
  }
  const UpdateTotals totals = RunUpdates(settings, plans, &stream, &ledger, words.get(), &progress,
                                         restart ? &*restart : nullptr);
  // Before the stop flag, so that the new process, once it has
  // reconnected, sees the stop like every other. An interrupted run whose
  // caching process was killed still starts the new one, which takes over
  // what was queued meanwhile; one interrupted before the kill keeps its
  // first process and is checked as if it had never been restarted.
  const bool restarted_at_all = restart && restart->killed();
  if (restart) {
    if (totals.interrupted && restarted_at_all) restart->StartHeirNow();
    if (!totals.interrupted || restarted_at_all) restart->Finish(MonotonicNanos() + kReadyTimeoutNs);
  }
  AnnounceStop(words.get());
  std::vector<ToolChild*> reporters;
  for (ToolChild& child : children) reporters.push_back(&child);
  if (restart) reporters[*restarted] = restart->reporter();
  std::vector<SubscriberOutcome> outcomes = GatherReports(plans, reporters);
  if (restart && (!totals.interrupted || restarted_at_all)) {
    outcomes[*restarted].restart = restart->outcome();
  }
  X_EndSubscriptionAPI();
  const std::vector<std::string> leftovers = env.RemoveLeftovers();
  const bool interrupted = totals.interrupted || StopRequested();
  const int failed =
      PrintSummary(totals, ledger, outcomes, leftovers, env.own_prefix(), interrupted);
  if (interrupted) return kInterruptedStatus;
  return failed == 0 ? 0 : 1;
}

}  // namespace krelsub
