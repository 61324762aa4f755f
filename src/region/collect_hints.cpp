// The collect's hint index and its hinted look (see collect_hints.h).
#include "region/collect_hints.h"

#include <algorithm>

namespace krel {

void CollectHintIndex::Build(const std::vector<CollectEntry>& plan) {
  std::fill(starts_.begin(), starts_.end(), 0);
  for (const CollectEntry& entry : plan) {
    if (entry.slot_index >= 0) ++starts_[CollectHintOf(entry.slot_index) + 1];
  }
  for (uint32_t hint = 0; hint < kCollectHints; ++hint) starts_[hint + 1] += starts_[hint];
  positions_.assign(starts_[kCollectHints], 0);
  std::vector<uint32_t> next(starts_.begin(), starts_.end() - 1);
  for (size_t position = 0; position < plan.size(); ++position) {
    const int32_t slot = plan[position].slot_index;
    if (slot >= 0) positions_[next[CollectHintOf(slot)]++] = static_cast<int32_t>(position);
  }
}

void CollectHintIndex::Clear() {
  std::fill(starts_.begin(), starts_.end(), 0);
  positions_.clear();
}

ResultCode TakeHintedFields(const RegionView& region, const std::vector<CollectEntry>& plan,
                            const CollectHintIndex& index,
                            const uint32_t words[kCollectHintWordCount],
                            std::vector<_IDANDFT>* changed, std::vector<int32_t>* hits) {
  // How many entries the hints cover: past a quarter of the plan, one pass
  // over all of it in order costs less than finding and ordering the hits.
  size_t covered = 0;
  for (uint32_t word = 0; word < kCollectHintWordCount; ++word) {
    for (uint32_t bits = words[word]; bits != 0; bits &= bits - 1) {
      const uint32_t hint = word * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
      covered += static_cast<size_t>(index.end(hint) - index.begin(hint));
    }
  }
  if (covered == 0) return kOk;
  if (covered > plan.size() / 4) return TakeChangedFields(region, plan, changed);

  KrelFieldStruct* const slots = region.FieldSlot(0);
  const uint32_t slot_count = region.FieldSlotCount();
  // First only look: every allocation is made before any mark is taken.
  hits->clear();
  hits->reserve(covered);
  changed->reserve(changed->size() + covered);
  for (uint32_t word = 0; word < kCollectHintWordCount; ++word) {
    for (uint32_t bits = words[word]; bits != 0; bits &= bits - 1) {
      const uint32_t hint = word * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
      for (const int32_t* p = index.begin(hint); p != index.end(hint); ++p) {
        const int32_t slot_index = plan[static_cast<size_t>(*p)].slot_index;
        if (static_cast<uint32_t>(slot_index) >= slot_count) return kRegionDamaged;
        if (UpdatedMark(slots + slot_index).load(std::memory_order_relaxed) != 0) {
          hits->push_back(*p);
        }
      }
    }
  }
  // In plan order, as a look at the whole plan reports them.
  std::sort(hits->begin(), hits->end());
  MarkClears clears;
  for (const int32_t position : *hits) {
    const CollectEntry& entry = plan[static_cast<size_t>(position)];
    KrelFieldStruct* slot = slots + entry.slot_index;
    if (slot->RecordId != entry.record_id || slot->FieldId != entry.field_tag) {
      return kRegionDamaged;
    }
    changed->push_back(_IDANDFT{entry.record_id, entry.field_tag});
    clears.Clear(slot);
  }
  return kOk;
}

}  // namespace krel
