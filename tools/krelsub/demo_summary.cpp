/*
 * Judges a finished demo run by comparing what the subscribers reported with what the ledger says
 * the server sent, and prints the result as text. PrintSummary drives it: server totals first,
 * then one table row per subscriber through CheckSubscriber, then the cache and restart sections,
 * leftovers and the closing verdict. The steps share one Checks object, and its number of failure
 * lines is the return value. An outcome's position in the vector is also its plan index in the
 * ledger, so both must keep the same order.
 */
#include "demo_summary.h"

#include <cstdio>

#include "logic/heir_cache_check.h"
#include "logic/latency_stats.h"
#include "logic/pair_set.h"
#include "tool_support.h"

namespace krelsub {
namespace {

using demo::SubscriberPlan;
using demo::SubscriberReport;

// Collects that find pairs right after a timed-out wait happen only when a
// wait times out between the server's marks and its wake call; a library
// whose wake-ups do not arrive shows one every wait period.
constexpr uint64_t kUnwokenCollectsAllowed = 3;

// Turns a plan's pair index into the text used in failure lines: record 7 with field 3 becomes
// "7:3".
std::string PairName(const SubscriberPlan& plan, int32_t index) {
  const demo::Pair p = demo::PairAt(plan, index);
  return std::to_string(p.record) + ":" + std::to_string(p.field);
}

double Micros(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// A percentile in microseconds, or "-" without a single wake-up.
std::string LatencyText(const std::vector<uint64_t>& latencies_ns, int percentile) {
  if (latencies_ns.empty()) return "-";
  char text[32];
  // The largest 64-bit count of nanoseconds is about 1.8e16 microseconds, 19 characters in this
  // form, so the buffer cannot overflow.
  std::snprintf(text, sizeof text, "%.1f", Micros(demo::Percentile(latencies_ns, percentile)));
  return text;
}

// Collects the failed checks as text lines.
class Checks {
 public:
  void Fail(const std::string& who, const std::string& what) { failed_.push_back(who + ": " + what); }
  const std::vector<std::string>& failed() const { return failed_; }

 private:
  std::vector<std::string> failed_;
};

// The marks of a plan whose process was killed and taken over, when the
// new process did reconnect; nothing otherwise.
const demo::RestartMarks* Reconnected(const SubscriberOutcome& o, const demo::DemoLedger& ledger,
                                      size_t plan_index) {
  const demo::RestartMarks* marks = ledger.restart(plan_index);
  // A null result covers several cases: no restart planned, no kill marked, or a kill without a
  // reconnect. Callers that need to tell them apart look at o.restart as well.
  return o.restart && marks != nullptr && marks->reconnected ? marks : nullptr;
}

// The cache checks of a subscriber that read its queue from the start.
void CheckCache(const SubscriberOutcome& o, const SubscriberReport& r,
                const demo::DemoLedger& ledger, size_t plan_index, Checks* checks) {
  const std::string who = o.plan.name;
  // The counts must be equal: a lower one means values were lost, a higher one that some were read
  // more than once.
  if (r.cache_read != ledger.queued(plan_index)) {
    checks->Fail(who, "read " + Grouped(r.cache_read) + " cached values of " +
                          Grouped(ledger.queued(plan_index)) + " queued");
  }
  if (r.cache_faults > 0) {
    checks->Fail(who, std::to_string(r.cache_faults) + " faulty cached values, first: " +
                          r.first_cache_fault);
  }
  // Both vectors hold one last value per pair, in pair index order, so the position of the first
  // difference also names the pair.
  const std::vector<int64_t>& want = ledger.last_value(plan_index);
  if (r.cache_last != want) {
    size_t first = 0;
    // With {4, 7, 2} sent and {4, 6, 2} read, this stops at 1, and the line says that pair 1 ended
    // at 6 where 7 was sent. If one vector is shorter, the loop stops at its end and the absent
    // side reads "nothing".
    while (first < want.size() && first < r.cache_last.size() && want[first] == r.cache_last[first]) {
      ++first;
    }
    const std::string got =
        first < r.cache_last.size() ? std::to_string(r.cache_last[first]) : "nothing";
    checks->Fail(who, "last cached value of " + PairName(o.plan, static_cast<int32_t>(first)) +
                          " is " + got + ", sent " +
                          (first < want.size() ? std::to_string(want[first]) : "nothing"));
  }
}

// The checks of one subscriber; returns its row's verdict. For a plan
// whose process was killed, the report is the new process's: the pairs
// marked before the kill it may or may not have found (the killed process
// may have collected them), but every pair changed after the kill it must
// have reported, and no pair that never changed.
const char* CheckSubscriber(const SubscriberOutcome& o, const SubscriberReport& r,
                            const demo::PairSet& expected, const demo::DemoLedger& ledger,
                            size_t plan_index, Checks* checks) {
  // Checks is shared by all subscribers, so the verdict depends on whether the list grew during
  // this call, not on whether it is empty.
  const size_t before = checks->failed().size();
  const std::string who = o.plan.name;
  const demo::RestartMarks* marks = Reconnected(o, ledger, plan_index);
  // The text comes from another process, so it may fail to parse; the set comparisons are then
  // skipped, while the counter checks below still run.
  const std::optional<demo::PairSet> seen = demo::PairSet::FromHex(r.seen_hex, expected.size());
  if (!seen) {
    checks->Fail(who, "its set of seen pairs is malformed");
  } else {
    const demo::SetDifference diff = demo::Compare(expected, *seen);
    // After a takeover only the pairs changed since the kill must be present. Without one this is
    // the plain comparison, and the branches below choose which of the two to report.
    const demo::SetDifference since_kill =
        marks != nullptr ? demo::Compare(marks->changed_since_kill, *seen) : diff;
    if (marks != nullptr && since_kill.missed > 0) {
      checks->Fail(who, std::to_string(since_kill.missed) +
                            " pairs changed after the kill never reported (first " +
                            PairName(o.plan, since_kill.first_missed) + ")");
    } else if (marks == nullptr && diff.missed > 0) {
      checks->Fail(who, std::to_string(diff.missed) + " changed pairs never reported (first " +
                            PairName(o.plan, diff.first_missed) + ")");
    }
    // Measured against the whole run's expected set even after a restart, because marks left from
    // before the kill may rightly turn up in the new process's report.
    if (diff.extra > 0) {
      checks->Fail(who, std::to_string(diff.extra) +
                            " pairs reported that no update reached (first " +
                            PairName(o.plan, diff.first_extra) + ")");
    }
  }
  if (r.foreign_pairs > 0) {
    checks->Fail(who, std::to_string(r.foreign_pairs) + " reported pairs it does not hold");
  }
  if (r.bad_codes > 0) {
    checks->Fail(who, std::to_string(r.bad_codes) + " reported pairs with a code other than 3");
  }
  // A new process that reconnected after the last change (a run cut
  // short right after the kill) took every mark at once and had nothing
  // to be woken for; the restarted plan is the caching one, whose values
  // tell whether changes came after the reconnect.
  const bool changed_while_held = marks == nullptr
                                      ? expected.Count() > 0
                                      : ledger.queued(plan_index) > marks->queued_at_reconnect;
  // Having no wake-ups is a failure only if something changed while this process held the
  // subscription. With 500 values queued at the reconnect and 500 at the end, nothing came later
  // and zero wakes is accepted.
  if (changed_while_held && r.wakes == 0) checks->Fail(who, "never woken");
  if (r.unwoken_collects > kUnwokenCollectsAllowed) {
    checks->Fail(who, std::to_string(r.unwoken_collects) +
                          " collects found changes without a wake-up");
  }
  // A restarted plan that never reconnected matches neither branch: its report cannot be held
  // against the full queue, and its restart faults already make the verdict FAILED.
  if (o.plan.cache && marks != nullptr) {
    const demo::HeirCacheVerdict verdict =
        demo::CheckHeirCache(o.plan, *marks, ledger.last_value(plan_index), r);
    for (const std::string& fault : verdict.faults) checks->Fail(who, fault);
  } else if (o.plan.cache && !o.restart) {
    CheckCache(o, r, ledger, plan_index, checks);
  }
  // A restart that went wrong has its own lines (PrintRestart).
  return checks->failed().size() == before && (!o.restart || o.restart->faults.empty())
             ? "ok"
             : "FAILED";
}

double Seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

std::string Values(uint64_t n) { return Grouped(n) + (n == 1 ? " value" : " values"); }

// What the kill and the reconnect did, in place of the plain line on
// cached values; its failures join the checks.
void PrintRestart(const SubscriberOutcome& o, const demo::DemoLedger& ledger, size_t plan_index,
                  Checks* checks) {
  const RestartOutcome& restart = *o.restart;
  // Added before the early returns below, so that a restart that never got as far as the kill
  // still counts as failed.
  for (const std::string& fault : restart.faults) checks->Fail(o.plan.name, fault);
  const demo::RestartMarks* marks = Reconnected(o, ledger, plan_index);
  std::printf("\nkilled and reconnected: %s\n", o.plan.name);
  // Either sign of an absent kill ends the section here; past this point the ledger's kill marks
  // can be read without a null check.
  if (restart.killed_ns < 0 || ledger.restart(plan_index) == nullptr) {
    std::printf("  not killed\n");
    return;
  }
  std::printf("  killed (SIGKILL) at %.2f s with %s values queued", Seconds(restart.killed_ns),
              Grouped(ledger.restart(plan_index)->queued_at_kill).c_str());
  // Ends the line begun above; the figures that follow need both the reconnect marks and the new
  // process's report.
  if (marks == nullptr || !o.report) {
    std::printf("; no new process took it over and reported\n");
    return;
  }
  std::printf("; reconnected at %.2f s (handle %d%s)\n", Seconds(restart.reconnected_ns),
              restart.handle_after,
              restart.handle_after == restart.handle_before ? ", as before" : ", NOT as before");
  const SubscriberReport& r = *o.report;
  // Worked out a second time for its counts and wording only. For a caching plan CheckSubscriber
  // has already recorded these faults, so adding them here would count them twice.
  const demo::HeirCacheVerdict verdict =
      demo::CheckHeirCache(o.plan, *marks, ledger.last_value(plan_index), r);
  std::printf("  read %s still queued from before the kill, %s queued while it was down "
              "and %s after,\n  %s\n",
              Values(verdict.unread_at_kill).c_str(), Grouped(verdict.while_down).c_str(),
              Grouped(verdict.after).c_str(),
              verdict.faults.empty() ? "each pair in order up to its last value queued"
                                     : "NOT as sent");
  const std::optional<demo::PairSet> seen =
      demo::PairSet::FromHex(r.seen_hex, demo::PairCount(o.plan));
  if (!seen) return;
  const int32_t must = marks->changed_since_kill.Count();
  // With 40 pairs changed since the kill and 2 of them missed, found is 38 and the text says "38
  // of the 40"; if 50 pairs were seen in all, the remaining 12 changed only before the kill.
  const int32_t found = must - demo::Compare(marks->changed_since_kill, *seen).missed;
  std::printf("  collected %s %d pairs changed since the kill, and %d that changed only before "
              "it\n",
              found == must ? "all" : (std::to_string(found) + " of the").c_str(), must,
              seen->Count() - found);
}

void PrintServer(const UpdateTotals& t, Checks* checks) {
  const double seconds = static_cast<double>(t.elapsed_ns) / 1e9;
  // The rate falls back to 0 when no time has passed, which avoids a division by zero; 5000
  // updates in 2.5 s give 2000 per second.
  std::printf("\nserver      %s updates in %.2f s = %s/s; %s reported (record subscribed); "
              "%s wake-up calls\n",
              Grouped(t.updates).c_str(), seconds,
              Grouped(static_cast<uint64_t>(seconds > 0 ? t.updates / seconds : 0)).c_str(),
              Grouped(t.reported).c_str(), Grouped(t.wake_calls).c_str());
  std::printf("            X_IsSubscribed checked against the plan: %s record and %s pair "
              "answers, %s wrong\n",
              Grouped(t.record_checks).c_str(), Grouped(t.pair_checks).c_str(),
              Grouped(t.record_wrong + t.pair_wrong).c_str());
  if (t.record_wrong > 0) {
    checks->Fail("server", Grouped(t.record_wrong) + " wrong record answers of X_IsSubscribed");
  }
  if (t.pair_wrong > 0) {
    checks->Fail("server", Grouped(t.pair_wrong) + " wrong pair answers of X_IsSubscribed");
  }
  // Only the first error code is kept in the totals, so one line stands for all failed updates,
  // however many there were.
  if (t.report_failures > 0) {
    checks->Fail("server", Grouped(t.report_failures) + " updates failed, first with " +
                               ErrorText(t.first_failure));
  }
}

}  // namespace

// Explains the columns of the table in PrintSummary and has to change together with its header
// row. As an example of the mask, 5 is 1 + 4 and takes qualities 0 and 2.
const char kSummaryLegend[] =
    "  mask: quality mask of each pair (0 takes every update; bits 1, 2, 4, 8 take qualities\n"
    "    0, 1, 2, -1); pairs: pairs held; expected: pairs the server changed with a quality\n"
    "    the mask takes, which must be reported; seen: different pairs reported;\n"
    "    wakes: waits that returned woken; collects: collects that found pairs;\n"
    "    reported: pairs over all collects; p50/p99 us: from the server's wake call to\n"
    "    the subscriber's return from its wait, in microseconds; check: ok, or FAILED\n"
    "    with the reasons below\n";

// Returns the number of failed checks, so 0 means that none of the checks made has failed.
// Subscribers that were cut short do not add to it.
int PrintSummary(const UpdateTotals& totals, const demo::DemoLedger& ledger,
                 const std::vector<SubscriberOutcome>& outcomes,
                 const std::vector<std::string>& leftovers, bool checked_leftovers,
                 bool interrupted) {
  Checks checks;
  if (interrupted) {
    std::printf("\nINTERRUPTED (Ctrl-C) after %.2f s: what follows covers the changes made "
                "until then\n",
                Seconds(totals.elapsed_ns));
  }
  // Runs before the subscriber rows, so server failures stand first in the closing list.
  PrintServer(totals, &checks);

  std::printf("\n%-11s %5s %6s %8s %8s %6s %8s %10s %8s %8s  %s\n", "subscriber", "mask",
              "pairs", "expected", "seen", "wakes", "collects", "reported", "p50 us", "p99 us",
              "check");
  // Keeps the single latencies of all subscribers, because percentiles over everyone cannot be
  // worked out from each subscriber's own percentiles.
  std::vector<uint64_t> all_latencies;
  size_t cut_short = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const SubscriberOutcome& o = outcomes[i];
    const demo::PairSet& expected = ledger.expected(i);
    // Without a report there is nothing to compare, so the row shows only what the plan and the
    // ledger know. A process that was cut short is counted apart and not as a failure.
    if (!o.report) {
      std::printf("%-11s %5d %6d %8d %8s %6s %8s %10s %8s %8s  %s\n", o.plan.name, o.plan.mask,
                  demo::PairCount(o.plan), expected.Count(), "-", "-", "-", "-", "-", "-",
                  o.cut_short ? "stopped" : "FAILED");
      if (o.cut_short) {
        ++cut_short;
        continue;
      }
      // A negative status stands for a process that did not end in time; any other value is
      // printed as its exit status.
      checks.Fail(o.plan.name, o.exit_status < 0 ? "did not end in time"
                                                 : "ended with status " +
                                                       std::to_string(o.exit_status) +
                                                       " and no report");
      continue;
    }
    const SubscriberReport& r = *o.report;
    const char* verdict = CheckSubscriber(o, r, expected, ledger, i, &checks);
    // Even a report that passes its checks does not excuse a bad exit, so this overrides an "ok"
    // verdict.
    if (o.exit_status != 0) {
      checks.Fail(o.plan.name, "ended with status " + std::to_string(o.exit_status));
      verdict = "FAILED";
    }
    // Parsed again for its count alone. A malformed set shows as -1 in the row, and
    // CheckSubscriber has already recorded the failure.
    const std::optional<demo::PairSet> seen = demo::PairSet::FromHex(r.seen_hex, expected.size());
    all_latencies.insert(all_latencies.end(), r.latencies_ns.begin(), r.latencies_ns.end());
    std::printf("%-11s %5d %6d %8d %8d %6s %8s %10s %8s %8s  %s\n", o.plan.name, o.plan.mask,
                demo::PairCount(o.plan), expected.Count(), seen ? seen->Count() : -1,
                Grouped(r.wakes).c_str(), Grouped(r.collects).c_str(),
                Grouped(r.reported_pairs).c_str(), LatencyText(r.latencies_ns, 50).c_str(),
                LatencyText(r.latencies_ns, 99).c_str(), verdict);
  }
  std::fputs(kSummaryLegend, stdout);
  // A second pass over the outcomes, so that these longer sections follow the finished table
  // instead of breaking it up.
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const SubscriberOutcome& o = outcomes[i];
    if (o.restart) {
      PrintRestart(o, ledger, i, &checks);
      // The plain line below compares against the whole queue, which does not suit a process that
      // took over partway.
      continue;
    }
    if (!o.plan.cache || !o.report) continue;
    // Only shows the result: CheckCache has already entered any mismatch in the checks, so nothing
    // is added here.
    std::printf("\ncached values of %s: %s queued, %s read, per pair 1, 2, 3, ... %s\n",
                o.plan.name, Grouped(ledger.queued(i)).c_str(),
                Grouped(o.report->cache_read).c_str(),
                o.report->cache_faults == 0 && o.report->cache_last == ledger.last_value(i)
                    ? "in order, none lost, none twice"
                    : "NOT as sent");
  }
  std::printf("\nwake-to-collect latency, all subscribers: p50 %s us, p99 %s us "
              "(%s wake-ups)\n",
              LatencyText(all_latencies, 50).c_str(), LatencyText(all_latencies, 99).c_str(),
              Grouped(all_latencies.size()).c_str());
  // When /dev/shm was not looked at, the line is left out, since an empty list would otherwise
  // read as "nothing" left.
  if (checked_leftovers) {
    std::printf("left in /dev/shm: %s\n", leftovers.empty() ? "nothing" : "");
    for (const std::string& name : leftovers) {
      std::printf("  %s (removed)\n", name.c_str());
      // An entry counts as a failed check even though it has been removed, because the run should
      // have left none.
      checks.Fail("clean-up", "/dev/shm/" + name + " was left behind");
    }
  }

  if (cut_short > 0) {
    std::printf("\n%zu subscriber %s stopped by the second Ctrl-C before reporting: not "
                "checked\n", cut_short, cut_short == 1 ? "process was" : "processes were");
  }
  const char* run = interrupted ? " of the interrupted run" : "";
  // With subscribers cut short and no failures, the wording claims only the checks that were made;
  // "all checks passed" is kept for runs where every subscriber was checked.
  if (checks.failed().empty() && cut_short > 0) {
    std::printf("\nno check%s failed of those made\n", run);
  } else if (checks.failed().empty()) {
    std::printf("\nall checks%s passed\n", run);
  } else {
    // Lines appear in the order they were recorded: server, table rows, restart faults, then
    // leftovers.
    std::printf("\n%zu %s%s FAILED:\n", checks.failed().size(),
                checks.failed().size() == 1 ? "check" : "checks", run);
    for (const std::string& line : checks.failed()) std::printf("  %s\n", line.c_str());
  }
  std::fflush(stdout);
  return static_cast<int>(checks.failed().size());
}

}  // namespace krelsub
