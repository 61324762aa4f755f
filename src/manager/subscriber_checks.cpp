// The manager's two checks before a subscription is opened: room for its
// pairs, and a free name.
#include <cstring>

#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "region/slot_allocator.h"

using namespace krel;

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares two names of at most `bound` bytes each, ignoring the case of
// ASCII letters; neither needs a terminator within the bound.
bool SameNameIgnoringCase(const char* a, const char* b, size_t bound) {
  for (size_t i = 0; i < bound; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

}  // namespace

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
  ResultCode result = kOk;
  for (uint32_t i = 0; i < region.SubscriberSlotCount(); ++i) {
    const KrelSubscriberStruct* slot = region.SubscriberSlot(static_cast<int32_t>(i));
    if (SameNameIgnoringCase(name, slot->SubscriberName, sizeof slot->SubscriberName)) {
      result = kSubscriptionNameExists;
    }
  }
  return static_cast<uint32_t>(result);
}
