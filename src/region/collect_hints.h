// Where a collect looks: the hints that tell a subscription which of its
// marks may be set, so that a collect with a few changes among thousands of
// pairs looks at a few groups of slots instead of every one.
//
// Hint n stands for every field slot whose index i has (i / 16) % 256 ==
// n: sixteen neighbouring slots, and the same sixteen every 4,096 slots on.
// The server sets the hint of each slot it marks after the mark (the event
// cell carries the bits, event_cell.h); the subscription takes the bits
// and then looks at the marks of its own slots under the bits it took.
// A bit set for nothing costs a look at up to sixteen marks of its own.
//
// A mark that no bit announces (one left in the region from before the
// subscription's event was claimed, as after a reconnect; one set by a
// server that could not reach the event) is found by a full look, which a
// subscription makes at its first collect, after any collect that failed,
// and at least once a second (see KrelSubscriber::GetUpdatedFields).
#pragma once

#include <cstdint>
#include <vector>

#include "region/pair_transactions.h"

namespace krel {

inline constexpr uint32_t kCollectHints = 256;
inline constexpr uint32_t kSlotsPerCollectHint = 16;
inline constexpr uint32_t kCollectHintWordCount = kCollectHints / 32;

// The hint that stands for field slot `slot_index` (0 or above).
inline uint32_t CollectHintOf(int32_t slot_index) {
  return (static_cast<uint32_t>(slot_index) / kSlotsPerCollectHint) % kCollectHints;
}

// A plan's entries grouped by hint: the positions in the plan of the slots
// each hint stands for, ascending.
class CollectHintIndex {
 public:
  void Build(const std::vector<CollectEntry>& plan);
  void Clear();
  // Plan positions under hint `hint`: [begin, end).
  const int32_t* begin(uint32_t hint) const { return positions_.data() + starts_[hint]; }
  const int32_t* end(uint32_t hint) const { return positions_.data() + starts_[hint + 1]; }

 private:
  // starts_[n] .. starts_[n + 1]: hint n's part of positions_
  std::vector<uint32_t> starts_ = std::vector<uint32_t>(kCollectHints + 1, 0);
  std::vector<int32_t> positions_;
};

// Takes the marks under the hints in `words` (bit n of the whole at bit
// n % 32 of word n / 32), as TakeChangedFields would take them, pairs in
// plan order. When the hints cover a large part of the plan it looks at
// the whole plan instead (TakeChangedFields), which is then cheaper than
// putting the hits in order. `hits` is scratch, kept by the caller so that
// a collect allocates nothing. Results and REQUIRES as TakeChangedFields.
ResultCode TakeHintedFields(const RegionView& region, const std::vector<CollectEntry>& plan,
                            const CollectHintIndex& index,
                            const uint32_t words[kCollectHintWordCount],
                            std::vector<_IDANDFT>* changed, std::vector<int32_t>* hits);

}  // namespace krel
