/*
 * Compares the heir's first and last value per pair with the ledger's marks, and sorts the values
 * in between by when they were queued. Faults are gathered per kind, with a count and the first
 * example, so a broken run gives a few lines and not one per pair. The check goes on after a
 * fault, except when the per-pair lists differ in length.
 */
#include "logic/heir_cache_check.h"

#include <algorithm>

#include "logic/number_text.h"

namespace krelsub::demo {
namespace {

std::string PairName(const SubscriberPlan& plan, int32_t index) {
  const Pair p = PairAt(plan, index);
  return std::to_string(p.record) + ":" + std::to_string(p.field);
}

// Values first .. last that lie in (after, up_to].
uint64_t Within(int64_t first, int64_t last, int64_t after, int64_t up_to) {
  // The lower bound is exclusive: first 3, last 10, after 5 and up_to 8 leave 6 .. 8, which is 3
  // values. Ranges that do not meet put to below from and count as 0.
  const int64_t from = std::max(first, after + 1);
  const int64_t to = std::min(last, up_to);
  return to >= from ? static_cast<uint64_t>(to - from + 1) : 0;
}

// Pairs failing one check: how many, and the first in words.
struct PairFaults {
  int32_t count = 0;
  std::string first;
  void Add(const std::string& what) {
    if (count++ == 0) first = what;
  }
};

}  // namespace

HeirCacheVerdict CheckHeirCache(const SubscriberPlan& plan, const RestartMarks& marks,
                                const std::vector<int64_t>& last_sent,
                                const SubscriberReport& report) {
  HeirCacheVerdict verdict;
  const auto pairs = static_cast<size_t>(PairCount(plan));
  if (report.cache_faults > 0) {
    verdict.faults.push_back(Grouped(report.cache_faults) + " faulty cached values, first: " +
                             report.first_cache_fault);
  }
  // The loop below indexes all five lists by the same position, so one of another length ends the
  // check here.
  if (report.cache_first.size() != pairs || report.cache_last.size() != pairs ||
      last_sent.size() != pairs || marks.last_at_kill.size() != pairs ||
      marks.last_at_reconnect.size() != pairs) {
    verdict.faults.push_back("its report gives first and last values for " +
                             std::to_string(report.cache_first.size()) + " and " +
                             std::to_string(report.cache_last.size()) + " pairs of " +
                             std::to_string(pairs));
    return verdict;
  }
  PairFaults lost, wrong_last;
  uint64_t spanned = 0;
  for (size_t i = 0; i < pairs; ++i) {
    const auto index = static_cast<int32_t>(i);
    const int64_t first = report.cache_first[i];
    const int64_t last = report.cache_last[i];
    const int64_t at_kill = marks.last_at_kill[i];
    // Values start at 1, so 0 stands for a pair that was not read. That is a fault only if
    // something was queued after the kill, since the killed process may have read all that came
    // before.
    if (first == 0) {
      if (last_sent[i] > at_kill) {
        lost.Add(PairName(plan, index) + " read nothing, queued after the kill " +
                 std::to_string(at_kill + 1) + " to " + std::to_string(last_sent[i]));
      }
      continue;
    }
    // With 7 as the last value at the kill, the heir may start anywhere from 1 to 8; starting at 9
    // means that 8 was lost.
    if (first > at_kill + 1) {
      lost.Add(PairName(plan, index) + " read from " + std::to_string(first) +
               " on, queued after the kill from " + std::to_string(at_kill + 1) + " on");
    }
    if (last != last_sent[i]) {
      wrong_last.Add(PairName(plan, index) + " ends with " + std::to_string(last) +
                     ", the last one queued is " + std::to_string(last_sent[i]));
    }
    // A last value below the first would turn into a huge unsigned number, so such a pair adds
    // nothing.
    if (last >= first) spanned += static_cast<uint64_t>(last - first + 1);
    // The three ranges meet without overlapping. For values 5 .. 12 with 7 at the kill and 10 at
    // the reconnect they get 3 (5 .. 7), 3 (8 .. 10) and 2 (11, 12), together the 8 that spanned
    // gained.
    verdict.unread_at_kill += Within(first, last, 0, at_kill);
    verdict.while_down += Within(first, last, at_kill, marks.last_at_reconnect[i]);
    verdict.after += Within(first, last, marks.last_at_reconnect[i], last);
  }
  if (lost.count > 0) {
    verdict.faults.push_back(std::to_string(lost.count) +
                             " pairs miss values queued after the kill (first " + lost.first +
                             ")");
  }
  if (wrong_last.count > 0) {
    verdict.faults.push_back(std::to_string(wrong_last.count) +
                             " pairs do not end with their last value queued (first " +
                             wrong_last.first + ")");
  }
  // First and last values alone cannot show a gap or a repeat between them; comparing the number
  // read with the summed spans can.
  if (report.cache_read != spanned) {
    verdict.faults.push_back("read " + Grouped(report.cache_read) +
                             " cached values, but its first and last values per pair span " +
                             Grouped(spanned));
  }
  return verdict;
}

}  // namespace krelsub::demo
