// Shared pieces of the sweep tests: looks at and writes into the server's
// own view of the region, the queue files of a subscription, and the short
// forms of the calls and signals the subscriber children use.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "region/region_geometry.h"
#include "support/child_process.h"

namespace krel::test {

inline constexpr double kSecondsPerDay = 86400.0;
inline constexpr double kMinutesPerDay = 1440.0;

// The region as this process (the server) maps it.
RegionView TheRegion();
KrelSubscriberStruct* SlotOfHandle(int32_t handle);
bool IsSubscriberSlotFree(int32_t index);
bool IsFieldSlotFree(int32_t index);
// The field slots subscriber slot `index` holds, by index.
std::vector<int32_t> FieldSlotsOf(int32_t index);

// Writes slot `index`'s LastReadTime under the region mutex, as its owner
// would, so that an owner in another process never meets a torn stamp.
void SetStamp(int32_t index, double stamp);
double StampOf(int32_t index);

// What the sweep leaves of a removed subscription: the slot free, every
// byte zero but State, which is 2.
void ExpectSwept(int32_t index);
// The strict region check passes, under the region mutex.
void ExpectRegionSound();

// The queue files of subscription `name` that exist in `folder`.
std::vector<std::string> QueueFilesOf(const std::string& folder, const char* name);
// The files in `folder` (removed ones included) that this process holds
// open.
std::vector<std::string> OpenFilesIn(const std::string& folder);

// The codes that tell a subscriber its slot is no longer its own.
bool IsSlotLost(int32_t code);


// Blocks `signals` in the calling thread, for AwaitSignal.
void BlockSignals(std::initializer_list<int> signals);
void AwaitSignal(int signal_number);

// Waits, up to two seconds, until `done()`.
template <typename Done>
bool Eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace krel::test
