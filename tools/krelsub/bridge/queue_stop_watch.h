// Telling when the library stops queuing the bridge's values, and counting
// the changes it dropped meanwhile.
//
// The server stops queuing for a subscription when a write finds the
// queue's overflow file larger than the region's stop limit (in KiB, the
// size divided by 1024 and rounded down, compared with "greater than").
// From then on it drops every update; the first write that finds the
// overflow file below 1024 bytes again (the reader drained it) resumes,
// and is itself dropped. Only the bridge reads its queue, and the overflow
// file shrinks only when the reader takes its last frame (it is then
// emptied at once), so between two of the bridge's own reads the file only
// grows: a look at its size before and after each read batch cannot miss
// a stop, as long as one batch cannot both push it past the limit and
// drain it. ReadAllowance keeps batches that small near the limit.
//
// Counting. While stopped, each update still marks its pair changed. The
// bridge collects the marks (every poll and around each read) and counts
// each pair found changed as one change whose value was dropped. So:
// - a pair that changed several times between two collects counts once
//   (the count is a lower bound of the updates dropped);
// - the collect in which the stop is first seen may also hold a pair whose
//   value went into the queue just before the stop;
// - the update the server resumes on is counted when its mark is
//   collected before the first value queued after it is read.
// Marks collected while queuing runs are only cleared, not counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace krelsub::bridge {

// The overflow file of queue `name` in `folder` under the IPC prefix
// `prefix`, as the library names it: the name with every byte outside
// [A-Za-z0-9._-] written as %XX (upper-case hex), after the prefix so
// written and '@' when there is a prefix, then ".overflow".
std::string OverflowFilePath(const std::string& folder, const std::string& name,
                             const std::string& prefix);

// The longest frame a value takes in the queue's files: the longest
// record (a text, 637 bytes) and the frame's header, rounded up.
inline constexpr uint64_t kLongestQueueFrame = 656;

class QueueStopWatch {
 public:
  enum class Phase {
    // Every update is queued.
    kQueuing,
    // The overflow file passed the limit: updates are dropped.
    kStopped,
    // The bridge drained the overflow file; the server resumes on its next
    // update (dropped too) and queues from the one after.
    kDrained,
  };
  // What an observation changed, for the notices.
  enum class Turn { kNone, kStopped, kResumed };

  // `limit_kib`: the region's stop limit.
  explicit QueueStopWatch(uint64_t limit_kib) : limit_kib_(limit_kib) {}

  // The overflow file holds `bytes` now. kStopped when this shows a stop
  // that had not been seen.
  Turn SawOverflow(uint64_t bytes);
  // After a read batch that started with `before` bytes in the overflow
  // file, took `got` values and left `after`: a batch that drained the
  // file may have pushed it past the limit in between. Treated as a stop
  // when it could have (kStopped, then at once drained).
  Turn SawBatch(uint64_t before, size_t got, uint64_t after);
  // A collect found `pairs` pairs changed: counted while not queuing.
  void Collected(size_t pairs);
  // One or more values were read while drained: the server has resumed.
  // `uncounted` pairs of the last collect had a value among them, so their
  // marks may be those of queued values: they are taken back off the
  // count (at most what that collect counted). kResumed, once.
  Turn ReadAfterDrain(size_t uncounted);

  // How many values a read batch may take when the overflow file holds
  // `bytes`, of the `want` it would take: so few near the limit that the
  // file cannot pass the limit and drain within the batch unseen.
  size_t ReadAllowance(uint64_t bytes, size_t want) const;

  Phase phase() const { return phase_; }
  bool stopped() const { return phase_ != Phase::kQueuing; }
  // Changes counted as dropped, over every stop.
  uint64_t changes_lost() const { return changes_lost_; }
  // How many stops were seen.
  uint64_t stops() const { return stops_; }
  uint64_t limit_kib() const { return limit_kib_; }

 private:
  // The first size at which queuing stops.
  uint64_t StopBytes() const { return (limit_kib_ + 1) * 1024; }

  uint64_t limit_kib_;
  Phase phase_ = Phase::kQueuing;
  uint64_t changes_lost_ = 0;
  uint64_t stops_ = 0;
  // What the last collect counted, so that ReadAfterDrain can take back
  // the pairs whose values were queued.
  size_t last_counted_ = 0;
};

}  // namespace krelsub::bridge
