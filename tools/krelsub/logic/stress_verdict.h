// The verdict of a crash run (`krelsub stress`) on the cached values: from
// the server's log of what it reported and each caching subscriber's log
// of what it read, whether every value came exactly once and in order.
//
// The logs are lines appended with one write each, so a process killed at
// any moment leaves whole lines only:
//   server:     "s"          an incarnation starts
//               "u K F V"    about to report value V of subscriber K's
//                            field F (record 1000 + K)
//               "d"          that report returned
//               "e"          the incarnation ends normally
//   subscriber: "s"          an incarnation starts
//               "g"          about to take a value out of the queue
//               "v K F V"    took value V of its field F (K its own)
//               "e"          the incarnation ends normally
// Other lines are ignored.
//
// What a kill makes uncertain, and only that, is let pass:
//   - a report whose "u" is the last line of an incarnation that did not
//     end normally may or may not have been queued;
//   - a take whose "g" is the last line of such an incarnation may have
//     taken a
//     value out that nobody logged: one missing value, the next one of
//     some field after what that incarnation had read.
// Every other value reported must be read once; none may be read twice,
// out of order, or without having been reported.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace krelsub::stress {

// Record of subscriber K's checked pairs: kCoreRecordBase + K.
inline constexpr int32_t kCoreRecordBase = 1000;
// Checked fields per subscriber: 1 .. kCoreFields.
inline constexpr int32_t kCoreFields = 3;

struct CacheVerdict {
  // values read and checked
  uint64_t checked = 0;
  // reported values that were never read (beyond what kills excuse)
  uint64_t lost = 0;
  // values read twice, out of order, or never reported
  uint64_t misread = 0;
  // missing values excused by a take a kill cut short
  uint64_t excused = 0;
  // one line per fault, the first few
  std::vector<std::string> faults;
};

// `server_log` the server's log text; `subscriber_logs[K]` subscriber K's.
CacheVerdict CheckCachedValues(const std::string& server_log,
                               const std::vector<std::string>& subscriber_logs);

}  // namespace krelsub::stress
