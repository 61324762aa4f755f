// What the fan-out benchmark's roles share: the pairs and how they are
// numbered, the two layouts, and the control block every role maps.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "bench_procs.h"
#include "library_calls.h"

namespace krel::bench::fanout {

constexpr int kPairsPerSubscriber = 4000;
constexpr int kUpdatesPerWake = 1000;
constexpr int kMaxSubscribers = 64;
constexpr int kMaxPairs = kMaxSubscribers * kPairsPerSubscriber;
// Steps through the pairs so that consecutive updates land on different
// records; coprime with every pair count used.
constexpr int kStride = 7919;
// Pair g is field g % 4 + 1 of record kFirstRecord + g / 4: records with a
// few fields each, as a historian has.
constexpr int32_t kFirstRecord = 1000;
constexpr int32_t kFieldsPerRecord = 4;
// How far (in messages) a ZeroMQ subscriber may fall behind before the
// publisher waits: with high-water marks 0 an unbounded backlog would only
// measure memory.
constexpr int64_t kZmqLagLimit = 64 * kUpdatesPerWake;
constexpr double kRoleTimeoutS = 180.0;

enum class Layout { kShared, kDisjoint };
inline const char* LayoutName(Layout layout) {
  return layout == Layout::kShared ? "shared" : "disjoint";
}

inline _IDANDFT PairOf(int g) {
  return _IDANDFT{kFirstRecord + g / kFieldsPerRecord, g % kFieldsPerRecord + 1};
}

// The global pair number of `pair`, or -1 when it is none of ours.
inline int GlobalIndexOf(const _IDANDFT& pair) {
  if (pair.RecordId < kFirstRecord || pair.FieldTag < 1 || pair.FieldTag > kFieldsPerRecord) {
    return -1;
  }
  const int64_t g = static_cast<int64_t>(pair.RecordId - kFirstRecord) * kFieldsPerRecord +
                    (pair.FieldTag - 1);
  return g < kMaxPairs ? static_cast<int>(g) : -1;
}

inline int TotalPairs(Layout layout, int subscribers) {
  return layout == Layout::kShared ? kPairsPerSubscriber : subscribers * kPairsPerSubscriber;
}

inline int FirstPairOf(Layout layout, int subscriber) {
  return layout == Layout::kShared ? 0 : subscriber * kPairsPerSubscriber;
}

// Subscribes, without a cache, to the kPairsPerSubscriber pairs that
// subscriber `index` holds in `layout`, under `name`; a refusal of the
// subscription or of any pair fails the role. Returns the handle.
inline int32_t SubscribeItsPairs(Layout layout, int index, const std::string& name) {
  const int first = FirstPairOf(layout, index);
  std::vector<_IDANDFT> pairs(kPairsPerSubscriber);
  for (int i = 0; i < kPairsPerSubscriber; ++i) pairs[i] = PairOf(first + i);
  std::vector<int16_t> masks(kPairsPerSubscriber, 0);
  std::vector<int32_t> results(kPairsPerSubscriber, 0);
  int32_t handle = 0;
  const int32_t subscribed = X_Subscribe(pairs.data(), kPairsPerSubscriber, 0, masks.data(), 0,
                                         results.data(), name.c_str(), 0, &handle);
  if (subscribed != 0) Fail("X_Subscribe", std::to_string(subscribed));
  for (int32_t r : results) {
    if (r != 0) Fail("X_Subscribe pair result", std::to_string(r));
  }
  return handle;
}

// The server's phase, as the subscribers see it.
enum Phase : uint32_t { kSettingUp = 0, kCollecting = 1, kParked = 2, kStopped = 3 };

struct alignas(64) SubscriberReport {
  // pairs (or messages) collected while the server ran in kCollecting
  int64_t delivered;
  // everything collected, the final collect included
  int64_t delivered_total;
  int64_t collects;
  // when the subscriber had received everything (ZeroMQ)
  int64_t done_ns;
  // messages received so far, for the publisher's lag limit (ZeroMQ)
  std::atomic<int64_t> received;
  // messages the publisher sent to it (ZeroMQ)
  int64_t expected;
  int32_t failed;
  char error[200];
};

struct Control {
  alignas(64) std::atomic<uint32_t> phase;
  alignas(64) std::atomic<uint32_t> batch;
  alignas(64) std::atomic<int> server_ready;
  std::atomic<int> subscribers_ready;
  std::atomic<int> start;
  std::atomic<int> parked;
  std::atomic<int> finished;
  std::atomic<int> hello_seen;
  int64_t start_ns;
  int64_t collecting_updates;
  int64_t collecting_ns;
  int64_t blocked_updates;
  int64_t blocked_ns;
  SubscriberReport subscribers[kMaxSubscribers];
  // per global pair, written by the server only
  uint32_t last_batch[kMaxPairs];
  uint32_t changes[kMaxPairs];
};

inline void Report(SubscriberReport* report, const std::string& text) {
  if (report->failed) return;
  report->failed = 1;
  std::snprintf(report->error, sizeof report->error, "%s", text.c_str());
}

}  // namespace krel::bench::fanout
