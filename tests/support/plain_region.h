// A laid-out region in a plain zeroed buffer, for tests of the region's
// logic without a segment, plus the subscriber-side bookkeeping the
// chains expect around them (active subscriber slots, per-record counts).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "region/region_geometry.h"
#include "region/region_init.h"
#include "region/slot_allocator.h"

namespace krel::test {

class PlainRegion {
 public:
  PlainRegion(uint32_t s, uint32_t p)
      : size_(ComputeRegionSize32(s, p)),
        // calloc: the 16 MiB record table stays on shared zero pages until
        // written, so a fixture per test is cheap.
        bytes_(static_cast<uint8_t*>(std::calloc(size_, 1))) {
    LayOutRegion(bytes_.get(), RegionSettings{s, p, 30, size_, 1024, "/tmp/cache", 0});
  }

  RegionView view() const { return RegionView(bytes_.get(), size_); }
  KrelSubscriptionHeader* header() const { return view().header(); }
  uint8_t* bytes() const { return bytes_.get(); }
  uint32_t size() const { return size_; }

  // Claims subscriber slot `index` as a subscription does.
  void ActivateSubscriber(int32_t index) {
    KrelSubscriberStruct* slot = view().SubscriberSlot(index);
    slot->ProcessId = 1000 + index;
    slot->State = kSlotActive;
    MarkSubscriberSlot(view(), index, false);
  }

  // A copy of every byte, to compare with after an operation that must
  // change nothing.
  std::vector<uint8_t> Snapshot() const { return std::vector<uint8_t>(bytes(), bytes() + size_); }
  bool Matches(const std::vector<uint8_t>& snapshot) const {
    return snapshot.size() == size_ && std::memcmp(snapshot.data(), bytes(), size_) == 0;
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  uint32_t size_;
  std::unique_ptr<uint8_t, Free> bytes_;
};

// The record entries' SubscriberCounter as the subscription objects keep
// it: raised when a subscriber gets its first pair on a record, lowered
// when it gives up its last.
class SubscriberCounts {
 public:
  explicit SubscriberCounts(const RegionView& region) : region_(region) {}
  void Gained(int32_t subscriber, int32_t record) {
    if (held_[{subscriber, record}]++ == 0) region_.Record(record)->SubscriberCounter += 1;
  }
  void Lost(int32_t subscriber, int32_t record) {
    if (--held_[{subscriber, record}] == 0) region_.Record(record)->SubscriberCounter -= 1;
  }

 private:
  RegionView region_;
  std::map<std::pair<int32_t, int32_t>, int> held_;
};

}  // namespace krel::test
