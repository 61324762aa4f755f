// The words of a subscriber slot that are read without the region mutex.
//
// A subscription checks that its slot is still its own (State, ProcessId,
// WakeupEventHandle) on every call, and stamps LastReadTime when it
// collects or reads its cache, without taking the region mutex. Everyone
// who writes those words (the claim, the release, the server's clean-up)
// writes them through these functions, under the mutex, so that a reader
// without it never meets a torn value. The rest of the slot is read and
// written only under the mutex.
//
// The slot is packed to 4 bytes (region_layout.h), so every word here is at
// least 4-byte aligned, except State (2-byte) and LastReadTime, an 8-byte
// double that may sit at 4 modulo 8 and even straddle a cache line: it is
// kept as two 4-byte halves, and a reader that meets a half-written stamp
// only sees a time that does not equal the one it compares with.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "region/region_layout.h"

namespace krel {

inline int16_t LoadSlotState(const KrelSubscriberStruct* slot) {
  return std::atomic_ref<int16_t>(const_cast<int16_t&>(slot->State))
      .load(std::memory_order_seq_cst);
}

inline int32_t LoadSlotProcessId(const KrelSubscriberStruct* slot) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(slot->ProcessId))
      .load(std::memory_order_acquire);
}

inline uint32_t LoadSlotEventHandle(const KrelSubscriberStruct* slot) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(slot->WakeupEventHandle))
      .load(std::memory_order_acquire);
}

// The claim's three words: the event and the process first, the state last.
// REQUIRES: the region mutex is held.
inline void StoreSlotOwner(KrelSubscriberStruct* slot, int32_t process_id, uint32_t event_handle,
                           int16_t state) {
  std::atomic_ref<uint32_t>(slot->WakeupEventHandle).store(event_handle, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(slot->ProcessId).store(process_id, std::memory_order_release);
  std::atomic_ref<int16_t>(slot->State).store(state, std::memory_order_seq_cst);
}

inline double LoadLastReadTime(const KrelSubscriberStruct* slot) {
  auto* bytes = reinterpret_cast<uint8_t*>(const_cast<KrelSubscriberStruct*>(slot)) +
                offsetof(KrelSubscriberStruct, LastReadTime);
  const uint32_t halves[2] = {
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(bytes)).load(std::memory_order_relaxed),
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(bytes + 4))
          .load(std::memory_order_relaxed)};
  double value;
  std::memcpy(&value, halves, sizeof value);
  return value;
}

// Whether the subscription in `slot` has not read for longer than its
// time-out at `now` (a DATE, like LastReadTime): elapsed time strictly
// above Timeout minutes, so an elapsed time equal to the limit keeps it, a
// Timeout of 0 times out once any time has passed and a negative one
// always.
//
// The elapsed time is rounded to whole milliseconds before it is compared.
// Stamps and the sweep's time are whole seconds of the clock, but as DATE
// doubles two of them an hour apart differ from an hour in days by a
// rounding either way: compared as days, a subscription that read exactly
// its time-out ago was taken in about half the cases. A DATE of this era
// is exact to well under a microsecond, so the rounding never moves a
// reading by a whole millisecond.
inline bool HasTimedOut(const KrelSubscriberStruct* slot, double now) {
  constexpr double kMillisecondsPerDay = 86400000.0;
  constexpr double kMillisecondsPerMinute = 60000.0;
  const int32_t minutes = std::atomic_ref<int32_t>(const_cast<int32_t&>(slot->Timeout))
                              .load(std::memory_order_relaxed);
  // Both whole numbers of milliseconds well below 2^53, so exact: the limit
  // at most 2^31 x 60,000, the elapsed time at most 10,000 years.
  const double limit_ms = static_cast<double>(minutes) * kMillisecondsPerMinute;
  const double elapsed_ms = std::round((now - LoadLastReadTime(slot)) * kMillisecondsPerDay);
  return elapsed_ms > limit_ms;
}

// REQUIRES: the region mutex is held (there is one writer at a time).
inline void StoreLastReadTime(KrelSubscriberStruct* slot, double value) {
  uint32_t halves[2];
  std::memcpy(halves, &value, sizeof halves);
  auto* bytes = reinterpret_cast<uint8_t*>(slot) + offsetof(KrelSubscriberStruct, LastReadTime);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(bytes)).store(halves[0],
                                                                        std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(bytes + 4))
      .store(halves[1], std::memory_order_relaxed);
}

// Zeroes the whole slot, leaving `state` in State (0 for the subscriber's
// own release, 2 or 4 for the server's): the words read without the mutex
// first and one by one, then the rest. REQUIRES: the region mutex is held.
inline void ClearSubscriberSlot(KrelSubscriberStruct* slot, int16_t state) {
  StoreSlotOwner(slot, 0, 0, state);
  auto* bytes = reinterpret_cast<uint8_t*>(slot);
  constexpr size_t kOwnerBegin = offsetof(KrelSubscriberStruct, ProcessId);
  constexpr size_t kOwnerEnd = offsetof(KrelSubscriberStruct, WakeupEventHandle) + 4;
  constexpr size_t kStateBegin = offsetof(KrelSubscriberStruct, State);
  constexpr size_t kStateEnd = kStateBegin + sizeof(int16_t);
  static_assert(kOwnerEnd <= kStateBegin);
  // LastReadTime lies right before the owner words: zeroed by its halves.
  constexpr size_t kStamp = offsetof(KrelSubscriberStruct, LastReadTime);
  static_assert(kStamp + sizeof(double) == kOwnerBegin);
  std::memset(bytes, 0, kStamp);
  StoreLastReadTime(slot, 0.0);
  std::memset(bytes + kOwnerEnd, 0, kStateBegin - kOwnerEnd);
  std::memset(bytes + kStateEnd, 0, sizeof(KrelSubscriberStruct) - kStateEnd);
}

}  // namespace krel
