/*
 * Compares what the server logged as reported with what each subscriber logged as read. The server
 * log is parsed first, into values that must be read and values a kill left open; each subscriber
 * log is then checked line by line against them. Only after all the logs are read are the unread
 * values collected, matched against the takes that kills cut short, and the rest counted as lost.
 */
#include "logic/stress_verdict.h"

#include <cstdio>
#include <set>
#include <sstream>

namespace krelsub::stress {
namespace {

using PairKey = std::pair<int32_t, int32_t>;  // (subscriber, field)

constexpr size_t kMaxFaultLines = 12;

// Only the text is capped; the callers keep their own counters, so those stay exact.
void Fault(CacheVerdict* verdict, const std::string& text) {
  if (verdict->faults.size() < kMaxFaultLines) verdict->faults.push_back(text);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool ParseValue(const std::string& line, char tag, int32_t* k, int32_t* f, int64_t* v) {
  char seen = 0;
  long long value = 0;
  if (std::sscanf(line.c_str(), "%c %d %d %lld", &seen, k, f, &value) != 4 || seen != tag) {
    return false;
  }
  *v = value;
  // A line with a field outside 1 to kCoreFields or a negative subscriber is ignored like any
  // other line.
  return *f >= 1 && *f <= kCoreFields && *k >= 0;
}

// What the server reported: the values that must come, and those a kill
// made uncertain.
struct Reported {
  std::map<PairKey, std::set<int64_t>> certain;
  std::set<std::pair<PairKey, int64_t>> uncertain;
};

Reported ParseServer(const std::string& log) {
  Reported reported;
  bool pending = false;
  PairKey pending_key{};
  int64_t pending_value = 0;
  // An incarnation that ends at a start line or the log's end without "e"
  // was killed: its report in flight is uncertain.
  const auto end_incarnation = [&](bool normally) {
    // A killed incarnation's pending report goes to uncertain: reading its value is allowed, and
    // not reading it is no loss.
    if (pending) {
      if (normally) {
        reported.certain[pending_key].insert(pending_value);
      } else {
        reported.uncertain.insert({pending_key, pending_value});
      }
    }
    pending = false;
  };
  for (const std::string& line : Lines(log)) {
    int32_t k = 0, f = 0;
    int64_t v = 0;
    if (line == "s") {
      end_incarnation(false);
    } else if (line == "e") {
      end_incarnation(true);
    } else if (line == "d") {
      if (pending) reported.certain[pending_key].insert(pending_value);
      pending = false;
    } else if (ParseValue(line, 'u', &k, &f, &v)) {
      // A "u" after a "u" without "d" cannot happen in one incarnation.
      if (pending) reported.certain[pending_key].insert(pending_value);
      pending = true;
      pending_key = {k, f};
      pending_value = v;
    }
  }
  end_incarnation(false);
  return reported;
}

}  // namespace

CacheVerdict CheckCachedValues(const std::string& server_log,
                               const std::vector<std::string>& subscriber_logs) {
  CacheVerdict verdict;
  const Reported reported = ParseServer(server_log);
  std::map<PairKey, std::set<int64_t>> read;
  // Per take a kill cut short: the values it may have taken unlogged.
  std::vector<std::vector<std::pair<PairKey, int64_t>>> excuses;
  for (size_t s = 0; s < subscriber_logs.size(); ++s) {
    const auto k = static_cast<int32_t>(s);
    // Kept across this subscriber's incarnations, so a value read again after a restart is still
    // caught. A field not read yet counts as 0, so values are expected from 1 up.
    std::map<int32_t, int64_t> last;  // per field: the last value read
    bool taking = false;
    const auto end_incarnation = [&](bool normally) {
      if (taking && !normally) {
        std::vector<std::pair<PairKey, int64_t>> candidates;
        // A field's values are taken to rise by one: with 7 and 4 last read from fields 1 and 2
        // and nothing from field 3, the unlogged value may be 8, 5 or 1.
        for (int32_t f = 1; f <= kCoreFields; ++f) candidates.push_back({{k, f}, last[f] + 1});
        excuses.push_back(candidates);
      }
      taking = false;
    };
    for (const std::string& line : Lines(subscriber_logs[s])) {
      int32_t lk = 0, f = 0;
      int64_t v = 0;
      if (line == "s" || line == "e") {
        end_incarnation(line == "e");
      } else if (line == "g") {
        taking = true;
      } else if (ParseValue(line, 'v', &lk, &f, &v)) {
        taking = false;
        ++verdict.checked;
        const PairKey key{k, f};
        if (lk != k) {
          ++verdict.misread;
          Fault(&verdict, "subscriber " + std::to_string(k) + " read a value of subscriber " +
                              std::to_string(lk));
          // The value is not entered in read, so this line does not mark it as delivered to either
          // subscriber.
          continue;
        }
        const bool known = (reported.certain.count(key) != 0 &&
                            reported.certain.at(key).count(v) != 0) ||
                           reported.uncertain.count({key, v}) != 0;
        if (!known) {
          ++verdict.misread;
          Fault(&verdict, "subscriber " + std::to_string(k) + " field " + std::to_string(f) +
                              ": read " + std::to_string(v) + ", which was never reported");
        } else if (v <= last[f]) {
          ++verdict.misread;
          Fault(&verdict, "subscriber " + std::to_string(k) + " field " + std::to_string(f) +
                              ": read " + std::to_string(v) + " after " +
                              std::to_string(last[f]));
        }
        // The mark never falls: after 5 and then 3, a 4 is still out of order.
        if (v > last[f]) last[f] = v;
        // Misread values are entered too, so one read out of order is not also counted as lost.
        read[key].insert(v);
      }
    }
    end_incarnation(false);
  }
  std::set<std::pair<PairKey, int64_t>> missing;
  for (const auto& [key, values] : reported.certain) {
    for (const int64_t v : values) {
      if (read[key].count(v) == 0) missing.insert({key, v});
    }
  }
  for (const auto& candidates : excuses) {
    for (const auto& candidate : candidates) {
      // One cut-short take excuses at most one missing value, hence the break; erasing that value
      // keeps a second take from being spent on it.
      if (missing.erase(candidate) != 0) {
        ++verdict.excused;
        break;
      }
    }
  }
  verdict.lost = missing.size();
  for (const auto& [key, v] : missing) {
    Fault(&verdict, "subscriber " + std::to_string(key.first) + " field " +
                        std::to_string(key.second) + ": value " + std::to_string(v) +
                        " was reported and never read");
  }
  return verdict;
}

}  // namespace krelsub::stress
