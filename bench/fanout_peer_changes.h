// The changes both fan-out peers publish (ZeroMQ, datagrams): the same
// pairs in the same order with the same values, as the library's server
// reports them, so that the three mechanisms carry one workload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_procs.h"
#include "fanout_shared.h"

namespace krel::bench::fanout {

// One change: 'D' + record id + field tag + value (13 bytes).
constexpr size_t kChangeMessage = 13;

// From now until `seconds` have passed, rounds of kUpdatesPerWake changes,
// each to the next pair by the stride with that pair's next value: each is
// written into a message and handed to send(g, message), g the pair's
// global number. Before each round, before_round(expected), with what each
// subscriber is owed so far. At the end, the collecting figures are in
// `control` and each subscriber's count owed in its report.
template <typename BeforeRound, typename Send>
void PublishChanges(Control* control, Layout layout, int subscribers, double seconds,
                    BeforeRound before_round, Send send) {
  const int total = TotalPairs(layout, subscribers);
  const int step = kStride % total;
  std::vector<uint32_t> changes(total, 0);
  std::vector<int64_t> expected(subscribers, 0);
  int next = 0;
  int64_t sent = 0;
  const int64_t start = NowNs();
  control->start_ns = start;
  const int64_t until = start + static_cast<int64_t>(seconds * 1e9);
  int64_t now = start;
  unsigned char message[kChangeMessage];
  message[0] = 'D';
  do {
    before_round(expected);
    for (int i = 0; i < kUpdatesPerWake; ++i) {
      next += step;
      if (next >= total) next -= total;
      const _IDANDFT pair = PairOf(next);
      const uint32_t value = changes[next]++;
      std::memcpy(message + 1, &pair, 8);
      std::memcpy(message + 9, &value, 4);
      send(next, message);
      if (layout == Layout::kDisjoint) ++expected[next / kPairsPerSubscriber];
    }
    sent += kUpdatesPerWake;
    if (layout == Layout::kShared) {
      for (int64_t& e : expected) e += kUpdatesPerWake;
    }
    now = NowNs();
  } while (now < until);
  control->collecting_updates = sent;
  control->collecting_ns = now - start;
  for (int k = 0; k < subscribers; ++k) control->subscribers[k].expected = expected[k];
}

}  // namespace krel::bench::fanout
