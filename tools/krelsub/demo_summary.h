// The demo's verdict: every check over what the server reported and what
// each subscriber process saw, printed as a summary.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "demo_restart.h"
#include "demo_updates.h"
#include "logic/demo_ledger.h"
#include "logic/demo_plan.h"
#include "logic/subscriber_report.h"

namespace krelsub {

struct SubscriberOutcome {
  demo::SubscriberPlan plan;
  // Exit status (see ToolChild::Wait); -1 when it did not end in time.
  int exit_status = -1;
  // The report as sent; nothing when it was missing or malformed.
  std::optional<demo::SubscriberReport> report;
  // For the plan whose process was killed: what the kill and the
  // reconnect did; exit status and report are then the new process's.
  std::optional<RestartOutcome> restart;
  // Ended by a second Ctrl-C before it reported: not checked.
  bool cut_short = false;
};

// Prints the summary and returns the number of failed checks. An
// interrupted run is checked as far as it went and says so.
int PrintSummary(const UpdateTotals& totals, const demo::DemoLedger& ledger,
                 const std::vector<SubscriberOutcome>& outcomes,
                 const std::vector<std::string>& leftovers, bool checked_leftovers,
                 bool interrupted);

// The lines under the table that say what its columns hold.
extern const char kSummaryLegend[];

}  // namespace krelsub
