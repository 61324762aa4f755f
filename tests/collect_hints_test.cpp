// Collects that look only where the server's hints point: with a few
// changes among thousands of pairs, every change is reported, in order,
// and nothing else; and with the server reporting changes while the
// subscription collects, no change is left unreported.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "support/subscription_fixture.h"

namespace krel::test {
namespace {

constexpr int32_t kHeld = 2000;

// Pair i: record 100 + i / 4, field i % 4 + 1.
Pair PairOf(int32_t i) { return {100 + i / 4, i % 4 + 1}; }
int32_t IndexOf(const _IDANDFT& pair) { return (pair.RecordId - 100) * 4 + pair.FieldTag - 1; }

std::vector<Pair> FirstPairs(int32_t count) {
  std::vector<Pair> pairs;
  for (int32_t i = 0; i < count; ++i) pairs.push_back(PairOf(i));
  return pairs;
}

class CollectHints : public ServerFixture {
 protected:
  // Room for one pair more than the tests subscribe to.
  CollectHints() : ServerFixture(4, kHeld + 1) {}
};

// After the first collect (a full look) the collects are hinted: changes
// far apart, next to each other and on a co-holder's pairs come out as a
// full look would give them.
TEST_F(CollectHints, AHintedCollectReportsExactlyTheChangesInOrder) {
  const int32_t ours = SubscribeTo("ours", FirstPairs(kHeld), {}, 0, 0);
  const int32_t other = SubscribeTo("other", FirstPairs(kHeld), {}, 0, 0);
  ASSERT_GT(ours, 0);
  ASSERT_GT(other, 0);
  EXPECT_EQ(Changed(ours), std::vector<Pair>{});
  EXPECT_EQ(Changed(other), std::vector<Pair>{});
  struct Case {
    const char* what;
    std::vector<int32_t> changed;  // pair numbers, in the order reported
  };
  const Case cases[] = {
      {"one change", {1234}},
      {"far apart, reported in the plan's order", {1999, 3, 800}},
      {"neighbours under one hint", {16, 17, 18, 19, 20}},
      {"the same pair twice", {42, 42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const int32_t i : c.changed) ReportChange(PairOf(i).first, PairOf(i).second);
    std::vector<int32_t> sorted = c.changed;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<Pair> expected;
    for (const int32_t i : sorted) expected.push_back(PairOf(i));
    EXPECT_EQ(Changed(ours), expected);
    EXPECT_EQ(Changed(ours), std::vector<Pair>{}) << "a change reported twice";
    EXPECT_EQ(Changed(other), expected) << "the co-holder's marks";
  }
}

// The server reports a few changes at a time from its own thread while
// the subscription waits and collects on another. At the end every pair's
// last change was reported by a collect that ended after the change began,
// no pair was reported more often than it changed, and a full look (made
// after a change of the plan) finds no mark left that no collect took.
TEST_F(CollectHints, ChangesMadeWhileCollectingAreAllReported) {
  const int32_t handle = SubscribeTo("racer", FirstPairs(kHeld), {}, 0, 0);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Changed(handle), std::vector<Pair>{});
  std::vector<std::atomic<uint32_t>> last_change(kHeld);
  std::vector<uint32_t> changes(kHeld, 0);
  std::atomic<uint32_t> sequence{0};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::mt19937 random(7);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
      // A few changes per wake-up, so that most collects are hinted.
      for (int k = 0; k < 3; ++k) {
        const int32_t i = static_cast<int32_t>(random() % kHeld);
        last_change[static_cast<size_t>(i)].store(sequence.fetch_add(1) + 1);
        ++changes[static_cast<size_t>(i)];
        ReportChange(PairOf(i).first, PairOf(i).second);
      }
      X_WakeUpSubscribers();
    }
    stop.store(true);
  });
  // Per pair: how often reported, and the sequence when the collect that
  // last reported it ended.
  std::vector<uint32_t> reported(kHeld, 0), reported_until(kHeld, 0);
  const auto collect = [&] {
    _IDANDFT* pairs = nullptr;
    int16_t* codes = nullptr;
    int32_t count = 0;
    ASSERT_EQ(X_GetChangedFields(handle, &pairs, &count, &codes), 0);
    const uint32_t ended = sequence.load();
    for (int32_t n = 0; n < count; ++n) {
      const int32_t i = IndexOf(pairs[n]);
      ASSERT_GE(i, 0);
      ASSERT_LT(i, kHeld);
      ++reported[static_cast<size_t>(i)];
      reported_until[static_cast<size_t>(i)] = ended;
    }
    if (count > 0) {
      X_FreeDataBuffer(handle, pairs);
      X_FreeDataBuffer(handle, codes);
    }
  };
  while (!stop.load()) {
    const int32_t waited = X_WaitForUpdate(handle, 5);
    ASSERT_TRUE(waited == 0 || waited == kNoUpdateWithinTimeout) << waited;
    collect();
  }
  server.join();
  collect();
  int changed_pairs = 0;
  for (int32_t i = 0; i < kHeld; ++i) {
    const auto at = static_cast<size_t>(i);
    EXPECT_LE(reported[at], changes[at]) << "pair " << i << " reported without a change";
    if (changes[at] == 0) continue;
    ++changed_pairs;
    EXPECT_GE(reported_until[at], last_change[at].load()) << "pair " << i << "'s last change lost";
  }
  EXPECT_GT(changed_pairs, 100) << "the server made too few changes to show anything";
  // A new pair changes the plan, and a new plan starts with a full look.
  int32_t outcome = 1;
  ASSERT_EQ(X_UpdateSubscription(handle, 9000, 1, 1, 0, &outcome), 0);
  ASSERT_EQ(outcome, 0);
  EXPECT_EQ(Changed(handle), std::vector<Pair>{}) << "marks left that no hint announced";
}

}  // namespace
}  // namespace krel::test
