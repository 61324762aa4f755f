#include "support/reconnect_support.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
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

// A 32-bit integer value block (data type -19): value, AuxWord, quality,
// AuxStamp.
struct LongValue {
  int32_t value;
  int16_t aux_word;
  int16_t quality;
  _XUSTS aux_stamp;
};
static_assert(sizeof(LongValue) == 16);

void SendLong(int32_t record, int32_t field, int32_t value) {
  LongValue block{value, 0, 0, _XUSTS{1, 0}};
  ASSERT_EQ(X_ProcessSubscriptionData(_IDANDFT{record, field}, -19, &block,
                                      _XUSTS{1700000000, value}),
            0);
}

std::string DrainValues(int32_t handle) {
  std::string out;
  for (;;) {
    int32_t record = 0, field = 0;
    _XUSTS stamp{}, aux_stamp{};
    int16_t type = 0, size = 0, aux_word = 0, quality = 0;
    void* value = nullptr;
    const int32_t result = X_GetCachedValue(handle, &record, &field, &stamp, &type, &value, &size,
                                            nullptr, &aux_word, &quality, &aux_stamp);
    if (result == kNoCachedData) break;
    if (result != 0) return "error " + std::to_string(result);
    int32_t v = 0;
    std::memcpy(&v, value, sizeof v);
    X_FreeDataBuffer(handle, value);
    if (!out.empty()) out += ' ';
    out += std::to_string(v);
  }
  return out.empty() ? "none" : out;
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
