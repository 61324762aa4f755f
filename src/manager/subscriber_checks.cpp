// The manager's two checks before a subscription is opened: room for its
// pairs, and a free name.
#include <cstring>

#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/name_compare.h"
#include "manager/region_lock.h"
#include "region/slot_allocator.h"

using namespace krel;

uint32_t KrelSubscriberMgr::CheckConfigurationLimit(uint32_t count) {
  RegionLock lock;
  if (!lock.held()) return static_cast<uint32_t>(lock.result());
  const KrelSubscriptionHeader* h = m_Header;
  if (SubscriberSlotsExhausted(*h)) return static_cast<uint32_t>(kTooManySubscribers);
  // The count stays unsigned: a negative count reads as too many pairs.
  if (count > h->MaxRecordFieldPairs) return static_cast<uint32_t>(kSubscriberPairLimitExceeded);
  if (int64_t{count} > UncountedFieldSlots(*h)) {
    return static_cast<uint32_t>(kSystemPairLimitExceeded);
  }
  return kOk;
}

uint32_t KrelSubscriberMgr::IsNameUsed(const char* name) {
  if (name == nullptr) return static_cast<uint32_t>(kE_POINTER);
  // Looks at no more than the 32 bytes a slot's name holds.
  if (strnlen(name, kMaxSubscriberNameLength + 1) > kMaxSubscriberNameLength) {
    return static_cast<uint32_t>(kSubscriptionNameTooLong);
  }
  RegionLock lock;
  if (!lock.held()) return static_cast<uint32_t>(lock.result());
  const RegionView region = Region();
  // Every slot is compared, in use or not; but a free slot is zero but for
  // its State (the region's invariant, which a take-over repairs), so its
  // name is empty: only the slots in use are read, and a free one stands
  // for the empty name. A region of 10,000 slots with a few in use costs a
  // few comparisons, not 2 MB of reading.
  const uint32_t* bitmap = region.SubscriberBitmap();
  const uint32_t slots = region.SubscriberSlotCount();
  bool any_free = false;
  for (uint32_t word = 0; word <= slots / 32; ++word) {
    const uint32_t bits = bitmap[word];
    const uint32_t real = word < slots / 32 ? 32 : slots % 32;
    const uint32_t real_mask = real == 32 ? ~0u : (1u << real) - 1;
    if ((bits & real_mask) != 0) any_free = true;
    for (uint32_t in_use = ~bits & real_mask; in_use != 0; in_use &= in_use - 1) {
      const auto index = static_cast<int32_t>(word * 32 + static_cast<uint32_t>(__builtin_ctz(in_use)));
      const KrelSubscriberStruct* slot = region.SubscriberSlot(index);
      if (SameNameIgnoringCase(name, slot->SubscriberName, sizeof slot->SubscriberName)) {
        return static_cast<uint32_t>(kSubscriptionNameExists);
      }
    }
  }
  if (name[0] == '\0' && any_free) return static_cast<uint32_t>(kSubscriptionNameExists);
  return kOk;
}
