// Shared pieces of the reconnect tests: subscriptions whose owner process
// was killed, and byte images of the region to compare.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "region/region_layout.h"
#include "support/child_process.h"
#include "support/subscription_fixture.h"

namespace krel::test {

// The slot of `handle` in this process's view of the region.
KrelSubscriberStruct* SlotOf(int32_t handle);
// The whole region, byte for byte.
std::vector<uint8_t> RegionBytes();
// Where two images of the region differ, as "offset: before -> after" for
// the first few bytes; empty when they are equal.
std::string RegionDifference(const std::vector<uint8_t>& before,
                             const std::vector<uint8_t>& after);

// A subscription whose owner was killed: a child ("Holder") subscribed
// `name` (caching when `cache` is 1) to `pairs` ("R:F") with a time-out of
// 30 minutes, and is gone. Returns its handle.
int32_t LeaveOrphan(const std::string& name, const std::vector<std::string>& pairs,
                    int cache = 0);

// A server region per test (ServerFixture) whose tear-down also removes the
// events object that killed owners may leave behind.
class ReconnectFixture : public ServerFixture {
 protected:
  void TearDown() override;
};

}  // namespace krel::test
