// The verdict on the cached values read by a subscriber process that took
// its subscription over by name after the server had killed the process
// holding it, against the server's account of what was queued when.
//
// The killed process read an unknown part of each pair's values before it
// died and could report none of them, so the heir's first value of a pair
// may be anything from 1 up to the first value queued after the kill (the
// last one queued at the kill + 1). From there on every value must come,
// each once, in order, up to the last one the server queued; a pair that
// had values queued after the kill must have been read at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logic/demo_ledger.h"
#include "logic/demo_plan.h"
#include "logic/subscriber_report.h"

namespace krelsub::demo {

struct HeirCacheVerdict {
  // Values the heir read that were queued before the kill (and so still
  // unread when it came), while no process held the subscription, and
  // after the reconnect.
  uint64_t unread_at_kill = 0;
  uint64_t while_down = 0;
  uint64_t after = 0;
  // One line per failed check; empty when every check passed.
  std::vector<std::string> faults;
};

// `marks` must come from a reconnect (RestartMarks::reconnected); `last_sent`
// is the ledger's last value queued per pair at the end of the run, and
// `report` the heir's, whose value checks ran with ValueSequenceCheck's
// Start::kAnywhere.
HeirCacheVerdict CheckHeirCache(const SubscriberPlan& plan, const RestartMarks& marks,
                                const std::vector<int64_t>& last_sent,
                                const SubscriberReport& report);

}  // namespace krelsub::demo
