// `krelsub demo-subscriber PLAN WORDS SECONDS [reconnect]`: one subscriber
// process of the demo. It subscribes as plan number PLAN says, says "ready
// HANDLE", then waits, collects (and, when it caches, reads every queued
// value) until the server's stop flag in the WORDS file was set before a
// collect, and ends with its report (see logic/subscriber_report.h) on
// stdout. SECONDS bounds the run in case the server never sets the flag.
//
// With `reconnect` it takes the plan's subscription over from a process
// the server killed (X_Reconnect) instead of subscribing, collects the
// marks and reads the values left for it at once, then goes on the same
// way. Its cached values then begin wherever the killed process stopped
// reading.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KrelSubAPI.h"
#include "commands.h"
#include "demo_cache_reader.h"
#include "demo_words.h"
#include "logic/cached_value_check.h"
#include "logic/demo_plan.h"
#include "logic/pair_set.h"
#include "logic/subscriber_report.h"
#include "tool_support.h"

namespace krelsub {
namespace {

using demo::Pair;
using demo::SubscriberPlan;

// Short enough that a subscriber nobody wakes sees the stop flag soon.
constexpr uint32_t kWaitMs = 100;
// Time a subscriber allows beyond the run for the stop flag to come.
constexpr int64_t kStopGraceNs = 30'000'000'000;

class DemoSubscriber {
 public:
  DemoSubscriber(const SubscriberPlan& plan, DemoWords* words, bool reconnect)
      : plan_(plan),
        words_(words),
        reconnect_(reconnect),
        seen_(demo::PairCount(plan)),
        cache_check_(plan, reconnect ? demo::ValueSequenceCheck::Start::kAnywhere
                                     : demo::ValueSequenceCheck::Start::kAtOne) {}

  int Run(int64_t deadline_ns);

 private:
  int32_t Subscribe();
  // One X_GetChangedFields with its buffers given back; `woken` is false
  // when it follows a wait that timed out.
  int32_t Collect(bool woken);
  // A collect, and for a caching plan a drain of its queue.
  int32_t Take(bool woken, const char** what);
  // Reports a failed call on stderr, gives the subscription up, returns 1.
  int Fail(const char* what, int32_t code);

  SubscriberPlan plan_;
  DemoWords* words_;
  bool reconnect_;
  int32_t handle_ = 0;
  demo::PairSet seen_;
  demo::SubscriberReport report_;
  demo::CachedValueCheck cache_check_;
};

int32_t DemoSubscriber::Subscribe() {
  const int32_t count = demo::PairCount(plan_);
  std::vector<_IDANDFT> pairs(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const Pair p = demo::PairAt(plan_, i);
    pairs[static_cast<size_t>(i)] = _IDANDFT{p.record, p.field};
  }
  std::vector<int16_t> masks(pairs.size(), plan_.mask);
  std::vector<int32_t> results(pairs.size(), 0);
  const int32_t result = X_Subscribe(pairs.data(), count, 0, masks.data(), plan_.cache ? 1 : 0,
                                     results.data(), plan_.name, 0, &handle_);
  if (result != 0) return result;
  for (int32_t r : results) {
    if (r != 0) return r;
  }
  return 0;
}

int DemoSubscriber::Fail(const char* what, int32_t code) {
  std::fprintf(stderr, "krelsub demo-subscriber %s: %s: %s\n", plan_.name, what,
               ErrorText(code).c_str());
  if (handle_ > 0) X_Unsubscribe(handle_);
  handle_ = 0;
  return 1;
}

int32_t DemoSubscriber::Collect(bool woken) {
  _IDANDFT* pairs = nullptr;
  int16_t* codes = nullptr;
  int32_t count = 0;
  const int32_t result = X_GetChangedFields(handle_, &pairs, &count, &codes);
  if (result != 0 || count == 0) return result;
  ++report_.collects;
  if (!woken) ++report_.unwoken_collects;
  report_.reported_pairs += static_cast<uint64_t>(count);
  for (int32_t i = 0; i < count; ++i) {
    const std::optional<int32_t> index =
        demo::PairIndex(plan_, Pair{pairs[i].RecordId, pairs[i].FieldTag});
    if (index) {
      seen_.Insert(*index);
    } else {
      ++report_.foreign_pairs;
    }
    if (codes[i] != kChangedCode) ++report_.bad_codes;
  }
  const int32_t freed_pairs = X_FreeDataBuffer(handle_, pairs);
  const int32_t freed_codes = X_FreeDataBuffer(handle_, codes);
  return freed_pairs != 0 ? freed_pairs : freed_codes;
}

int32_t DemoSubscriber::Take(bool woken, const char** what) {
  *what = "collect";
  if (const int32_t result = Collect(woken); result != 0) return result;
  if (!plan_.cache) return 0;
  *what = "read cached value";
  return DrainCachedValues(handle_, &cache_check_);
}

int DemoSubscriber::Run(int64_t deadline_ns) {
  if (reconnect_) {
    if (const int32_t result = X_Reconnect(plan_.name, &handle_); result != 0) {
      return Fail("reconnect", result);
    }
  } else if (const int32_t result = Subscribe(); result != 0) {
    return Fail("subscribe", result);
  }
  std::printf("ready %d\n", handle_);
  std::fflush(stdout);
  const char* what = nullptr;
  // What was left while no process held the subscription needs no wake-up:
  // the marks are there, and so are the values.
  if (reconnect_) {
    if (const int32_t result = Take(true, &what); result != 0) return Fail(what, result);
  }

  for (;;) {
    if (MonotonicNanos() > deadline_ns) {
      std::fprintf(stderr, "krelsub demo-subscriber %s: the server never said stop\n",
                   plan_.name);
      X_Unsubscribe(handle_);
      return 1;
    }
    const int32_t woken = X_WaitForUpdate(handle_, kWaitMs);
    if (woken == 0) {
      const int64_t now = MonotonicNanos();
      const int64_t woke = words_->LastWake();
      ++report_.wakes;
      if (woke > 0 && now >= woke) report_.latencies_ns.push_back(static_cast<uint64_t>(now - woke));
    } else if (woken == kWaitTimedOut) {
      ++report_.timeouts;
    } else {
      return Fail("wait", woken);
    }
    // Read before collecting: when it was already set, this collect comes
    // after the server's last update and so takes every mark left.
    const bool last_round = words_->Stopped();
    if (const int32_t result = Take(woken == 0, &what); result != 0) return Fail(what, result);
    if (last_round) break;
  }

  if (const int32_t result = X_Unsubscribe(handle_); result != 0) {
    return Fail("unsubscribe", result);
  }
  report_.seen_hex = seen_.ToHex();
  if (plan_.cache) cache_check_.Report(&report_);
  const std::string text = demo::FormatReport(report_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int RunDemoSubscriber(int argc, char** argv) {
  // A terminal's Ctrl-C reaches every process of the group; the server
  // decides how the run ends, and tells this one through the stop flag.
  std::signal(SIGINT, SIG_IGN);
  uint32_t plan_number = 0, seconds = 0;
  const auto& plans = demo::DemoPlans();
  const bool reconnect = argc == 4 && std::strcmp(argv[3], "reconnect") == 0;
  if ((argc != 3 && !reconnect) || !ParseUnsigned(argv[0], &plan_number) ||
      plan_number >= plans.size() || !ParseUnsigned(argv[2], &seconds)) {
    std::fprintf(stderr, "krelsub demo-subscriber: PLAN WORDS SECONDS [reconnect] expected\n");
    return 2;
  }
  std::unique_ptr<DemoWords> words = DemoWords::Open(argv[1]);
  if (words == nullptr) {
    std::fprintf(stderr, "krelsub demo-subscriber: cannot map %s\n", argv[1]);
    return 1;
  }
  DemoSubscriber subscriber(plans[plan_number], words.get(), reconnect);
  return subscriber.Run(MonotonicNanos() + static_cast<int64_t>(seconds) * 1'000'000'000 +
                        kStopGraceNs);
}

}  // namespace krelsub
