// The manager's side of a reconnect: finding the named subscription and
// deciding whether the process that held it has ended.
#include "manager/reconnect_checks.h"

#include <cstring>

#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/name_compare.h"
#include "manager/region_lock.h"
#include "platform/event/event_claim.h"
#include "platform/process.h"
#include "platform/win_errors.h"
#include "region/subscriber_slot.h"

using namespace krel;

namespace {

// Bytes of ExecutableName, terminator included: a name is stored cut to
// one less, and compared as it would have been stored.
constexpr size_t kExecutableNameSize = sizeof(KrelSubscriberStruct::ExecutableName);

// The index of the active subscription (in use, State 1) named `name`,
// ignoring ASCII case, or -1. Only slots in use are read (as the name
// check does): a free slot holds the empty name and no subscription.
int32_t FindActiveSubscription(const RegionView& region, const char* name) {
  const uint32_t* bitmap = region.SubscriberBitmap();
  const uint32_t slots = region.SubscriberSlotCount();
  for (uint32_t word = 0; word <= slots / 32; ++word) {
    const uint32_t real = word < slots / 32 ? 32 : slots % 32;
    const uint32_t real_mask = real == 32 ? ~0u : (1u << real) - 1;
    for (uint32_t in_use = ~bitmap[word] & real_mask; in_use != 0; in_use &= in_use - 1) {
      const auto index =
          static_cast<int32_t>(word * 32 + static_cast<uint32_t>(__builtin_ctz(in_use)));
      const KrelSubscriberStruct* slot = region.SubscriberSlot(index);
      // A slot the server is taking away (State 2 while its pairs go) still
      // has its name, but no subscription to regain any more.
      if (LoadSlotState(slot) != kSlotActive) continue;
      if (SameNameIgnoringCase(name, slot->SubscriberName, sizeof slot->SubscriberName)) {
        return index;
      }
    }
  }
  return -1;
}

}  // namespace

namespace krel {

OwnerProbe ProbeRecordedOwner(uint32_t pid, uint32_t eventHandle) {
  OwnerProbe probe;
  probe.claim_error = platform::IsEventClaimHeld(pid, eventHandle, &probe.claim_held);
  if (probe.claim_error == 0 && probe.claim_held) {
    probe.name_error = platform::ProcessExecutableName(pid, &probe.executable);
  }
  return probe;
}

ResultCode JudgeRecordedOwner(const OwnerProbe& probe, const char* recordedName) {
  if (probe.claim_error != 0) return kProcessListFailed;
  if (!probe.claim_held) return kOk;
  if (probe.name_error == platform::kErrorAccessDenied) return kActiveProcessOpenFailed;
  if (probe.name_error != 0 || probe.executable.empty()) return kActiveProcessNameFailed;
  const std::string stored = probe.executable.substr(0, kExecutableNameSize - 1);
  return SameNameIgnoringCase(stored.c_str(), recordedName, kExecutableNameSize)
             ? kNameUsedByActiveProcess
             : kOk;
}

}  // namespace krel

uint32_t KrelSubscriberMgr::CanReconnect(const char* name, int32_t& index) {
  index = -1;
  if (name == nullptr) return AsUnsigned(kE_POINTER);
  RegionLock lock;
  if (!lock.held()) return AsUnsigned(lock.result());
  ResultCode result = kOk;
  try {
    const RegionView region = Region();
    const int32_t found = FindActiveSubscription(region, name);
    if (found < 0) {
      // Also what a name that only a free slot or a slot being swept holds
      // gives: there is nothing to take over, and a slot index of -1 must
      // never reach the take-over.
      result = kSubscriptionNameNotFound;
    } else {
      index = found;
      // A slot without a process (made by a restore) is taken over without
      // the owner check.
      if (LoadSlotProcessId(region.SubscriberSlot(found)) != 0) {
        result = static_cast<ResultCode>(CheckActiveSubscriber(
            m_Header->SubscriberListPointer +
            static_cast<uint32_t>(found) * sizeof(KrelSubscriberStruct)));
        if (result != kOk) index = -1;
      }
    }
  } catch (...) {
    index = -1;
    result = kE_UNEXPECTED;
    TraceError("KrelSubscriberMgr::CanReconnect - ", result);
  }
  return AsUnsigned(result);
}

uint32_t KrelSubscriberMgr::CheckActiveSubscriber(BasedOffset slotOffset) {
  const RegionView region = Region();
  const uint32_t first = m_Header->SubscriberListPointer;
  if (slotOffset < first || (slotOffset - first) % sizeof(KrelSubscriberStruct) != 0) {
    return AsUnsigned(kE_INVALIDARG);
  }
  const KrelSubscriberStruct* slot = region.SubscriberSlot(
      static_cast<int32_t>((slotOffset - first) / sizeof(KrelSubscriberStruct)));
  if (slot == nullptr) return AsUnsigned(kE_INVALIDARG);
  const OwnerProbe probe = ProbeRecordedOwner(static_cast<uint32_t>(LoadSlotProcessId(slot)),
                                              LoadSlotEventHandle(slot));
  return AsUnsigned(JudgeRecordedOwner(probe, slot->ExecutableName));
}
