/*
 * Looks at the region from the server's side and compares slots, bitmaps, queue files and open
 * descriptors with what a test expects. The region helpers all start from TheRegion and take slot
 * indexes counted from 0, except SlotOfHandle, which takes a handle counted from 1. SetStamp and
 * ExpectRegionSound hold the region lock until they return. BlockSignals has to run before
 * AwaitSignal for the same signal.
 */
#include "support/sweep_support.h"

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/queue/queue_paths.h"
#include "region/field_chains.h"
#include "region/region_check.h"
#include "region/subscriber_slot.h"

namespace krel::test {

RegionView TheRegion() { return TheManager().Region(); }

KrelSubscriberStruct* SlotOfHandle(int32_t handle) { return TheRegion().SubscriberSlot(handle - 1); }

bool IsSubscriberSlotFree(int32_t index) {
  const uint32_t* bitmap = TheRegion().SubscriberBitmap();
  // A set bit means a free slot. Index 37 is bit 5 of word 1.
  return (bitmap[index / 32] >> (index % 32) & 1u) != 0;
}

bool IsFieldSlotFree(int32_t index) {
  const uint32_t* bitmap = TheRegion().FieldBitmap();
  return (bitmap[index / 32] >> (index % 32) & 1u) != 0;
}

std::vector<int32_t> FieldSlotsOf(int32_t index) {
  std::vector<int32_t> slots;
  const RegionView region = TheRegion();
  VisitSubscriberChain(region, region.SubscriberSlot(index)->FirstFieldEntry,
                       [&](KrelFieldStruct* slot) {
                         // Field slots are reported by index, worked out from the slot's offset in
                         // the region, so tests can compare them without pointers.
                         slots.push_back(region.FieldIndexOf(OffsetOfSlot(region, slot)));
                         return true;
                       });
  return slots;
}

void SetStamp(int32_t index, double stamp) {
  RegionLock lock;
  ASSERT_TRUE(lock.held()) << lock.result();
  StoreLastReadTime(TheRegion().SubscriberSlot(index), stamp);
}

double StampOf(int32_t index) { return LoadLastReadTime(TheRegion().SubscriberSlot(index)); }

void ExpectSwept(int32_t index) {
  const KrelSubscriberStruct* slot = TheRegion().SubscriberSlot(index);
  EXPECT_TRUE(IsSubscriberSlotFree(index)) << "slot " << index;
  EXPECT_EQ(slot->State, kSlotSweptByServer) << "slot " << index;
  // Comparing the whole struct with a zeroed one catches a leftover in any field without naming
  // the fields.
  KrelSubscriberStruct expected{};
  expected.State = kSlotSweptByServer;
  EXPECT_EQ(std::memcmp(slot, &expected, sizeof expected), 0) << "slot " << index << " not zeroed";
}

void ExpectRegionSound() {
  RegionLock lock;
  ASSERT_TRUE(lock.held()) << lock.result();
  const RegionCheckReport report = CheckRegion(TheRegion());
  EXPECT_TRUE(report.ok) << report.problem;
}

std::vector<std::string> QueueFilesOf(const std::string& folder, const char* name) {
  platform::QueueFilePaths paths;
  EXPECT_EQ(platform::MakeQueueFilePaths(folder, name, &paths), 0);
  std::vector<std::string> found;
  for (const std::string* path : {&paths.primary, &paths.overflow, &paths.control}) {
    if (std::filesystem::exists(*path)) found.push_back(*path);
  }
  return found;
}

std::vector<std::string> OpenFilesIn(const std::string& folder) {
  std::vector<std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    // A descriptor closed in the meantime gives an empty target here, which matches no folder, and
    // does not throw.
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    // The added slash keeps out siblings: folder /tmp/a does not match /tmp/ab/x. Linux appends "
    // (deleted)" to the target of a removed file, so matching only the start still finds it.
    if (target.rfind(folder + "/", 0) == 0) open.push_back(target);
  }
  return open;
}

bool IsSlotLost(int32_t code) {
  return code == kTerminatedByTimeout || code == kSubscriptionInvalidated ||
         code == kInvalidProcessId || code == kInvalidWakeUpEventHandle;
}

void BlockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // A blocked signal stays pending, so one that arrives before AwaitSignal is not lost. Threads
  // started later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void AwaitSignal(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  int got = 0;
  // Takes the pending signal without running a handler, and waits without a time limit.
  sigwait(&set, &got);
}

}  // namespace krel::test
