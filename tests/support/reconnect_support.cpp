#include "support/reconnect_support.h"

#include <signal.h>

#include "KrelSubAPI.h"
#include "manager/KrelSubscriberMgr.h"
#include "platform/event/wakeup_event.h"
#include "region/SharedMemory.h"

namespace krel::test {

namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;

}  // namespace

// args: name, cache (0/1), pairs... Subscribes, says "handle N", then says
// what changed after each wake-up, until it is killed.
KREL_CHILD_MAIN(Holder) {
  const std::vector<Pair> pairs = ParsePairs(args, 2);
  const int32_t handle = SubscribeTo(args.at(0).c_str(), pairs,
                                     std::vector<int16_t>(pairs.size(), 0), 30,
                                     std::stoi(args.at(1)));
  Say("handle " + std::to_string(handle));
  if (handle <= 0) return 1;
  for (;;) {
    if (X_WaitForUpdate(handle, kForever) != 0) return 2;
    Say(FormatPairs(Changed(handle)));
  }
}

KrelSubscriberStruct* SlotOf(int32_t handle) {
  return TheManager().Region().SubscriberSlot(handle - 1);
}

std::vector<uint8_t> RegionBytes() {
  return std::vector<uint8_t>(g_BaseAddress, g_BaseAddress + SharedMemory::MappedSize());
}

std::string RegionDifference(const std::vector<uint8_t>& before,
                             const std::vector<uint8_t>& after) {
  if (before.size() != after.size()) return "sizes differ";
  std::string out;
  int shown = 0;
  for (size_t i = 0; i < before.size() && shown < 8; ++i) {
    if (before[i] == after[i]) continue;
    out += std::to_string(i) + ": " + std::to_string(before[i]) + " -> " +
           std::to_string(after[i]) + "\n";
    ++shown;
  }
  return out;
}

int32_t LeaveOrphan(const std::string& name, const std::vector<std::string>& pairs, int cache) {
  std::vector<std::string> args = {name, std::to_string(cache)};
  args.insert(args.end(), pairs.begin(), pairs.end());
  ChildProcess owner("Holder", args);
  const int32_t handle = HandleOf(owner);
  owner.Kill(SIGKILL);
  owner.Wait();
  return handle;
}

void ReconnectFixture::TearDown() {
  ServerFixture::TearDown();
  // The killed owners may have been the last users of the events object,
  // which then waits for its next user to find it stale: be that user, so
  // that the test leaves nothing behind.
  platform::WakeupEvent event;
  EXPECT_EQ(event.Create(), 0);
  event.Release();
}

}  // namespace krel::test
