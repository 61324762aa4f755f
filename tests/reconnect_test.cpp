// Regaining a subscription by name (X_Reconnect), in this process: the
// owner check, what each name and owner gets, what a take-over that fails
// leaves, and the rebuilt objects' adoption of their slots. Owners run as
// child processes and are killed, as a crashed subscriber would be.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/reconnect_checks.h"
#include "manager/region_lock.h"
#include "platform/event/event_claim.h"
#include "platform/event/event_table.h"
#include "platform/event/wakeup_event.h"
#include "platform/process.h"
#include "platform/win_errors.h"
#include "region/field_chains.h"
#include "region/region_check.h"
#include "region/subscriber_slot.h"
#include "subscriber/KrelField.h"
#include "subscriber/KrelRecord.h"
#include "subscriber/KrelSubscriber.h"
#include "subscriber/object_allocation.h"
#include "support/child_process.h"
#include "support/reconnect_support.h"
#include "support/subscription_fixture.h"

extern char** environ;

namespace krel {
namespace {

using test::ChildProcess;
using test::DrainValues;
using test::HandleOf;
using test::LeaveOrphan;
using test::Pair;
using test::RegionBytes;
using test::RegionDifference;
using test::Say;
using test::SendLong;
using test::SlotOf;

// A live process of this executable that has nothing to do with any
// subscription.
KREL_CHILD_MAIN(Idle) {
  (void)args;
  Say("idle");
  for (;;) pause();
}

class Reconnect : public test::ReconnectFixture {};

// Writes the owner words of slot `handle` as a process other than its
// owner would hold them: ProcessId `pid`, and the same pid in the event
// cell the slot names, as when the dead owner's id has been given to `pid`.
void GiveOwnerIdTo(int32_t handle, uint32_t pid) {
  KrelSubscriberStruct* slot = SlotOf(handle);
  RegionLock lock;
  ASSERT_TRUE(lock.held());
  StoreSlotOwner(slot, static_cast<int32_t>(pid), LoadSlotEventHandle(slot), kSlotActive);
  std::shared_ptr<platform::EventTable> table;
  ASSERT_EQ(platform::EventTable::Acquire(&table), 0);
  const uint32_t cell = (LoadSlotEventHandle(slot) & 0xFFFFu) - 1;
  std::atomic_ref<uint32_t>(table->cell(cell)->owner_pid).store(pid);
}

// A process of another executable, started with posix_spawn; killed and
// reaped with the object.
class OtherProgram {
 public:
  explicit OtherProgram(const char* path, std::vector<std::string> args = {}) {
    std::vector<std::string> store = {path};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~OtherProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// ---- the owner judgement ----

// Every outcome of the owner check, from what the platform said. The fault
// each row would catch: a claim that could not be looked at taken for an
// ended owner; an ended owner refused because its id was given to a
// program of the same name; the wrong code for a process that cannot be
// examined; names compared with their case, or past what a slot stores.
TEST(OwnerJudgement, EveryOutcomeFollowsFromTheClaimAndTheName) {
  const std::string long_name(140, 'q');
  const std::string stored_name(127, 'q');
  struct Case {
    const char* what;
    OwnerProbe probe;
    const char* recorded;
    ResultCode expected;
  };
  const Case cases[] = {
      {"claim not looked at", {platform::kErrorAccessDenied, false, 0, ""}, "feed", kProcessListFailed},
      {"claim not looked at, held", {platform::kErrorGenFailure, true, 0, "feed"}, "feed",
       kProcessListFailed},
      {"owner ended", {0, false, 0, ""}, "feed", kOk},
      {"owner ended, its id runs the same name", {0, false, 0, "feed"}, "feed", kOk},
      {"owner runs, not examinable", {0, true, platform::kErrorAccessDenied, ""}, "feed",
       kActiveProcessOpenFailed},
      {"owner runs, no name", {0, true, platform::kErrorFileNotFound, ""}, "feed",
       kActiveProcessNameFailed},
      {"owner runs, empty name", {0, true, 0, ""}, "feed", kActiveProcessNameFailed},
      {"owner runs the recorded name", {0, true, 0, "feed"}, "feed", kNameUsedByActiveProcess},
      {"owner runs it in another case", {0, true, 0, "FeEd"}, "fEEd", kNameUsedByActiveProcess},
      {"owner's id runs another name", {0, true, 0, "other"}, "feed", kOk},
      {"a longer name", {0, true, 0, "feeder"}, "feed", kOk},
      {"a name cut as the slot stores it", {0, true, 0, long_name},
       stored_name.c_str(), kNameUsedByActiveProcess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char recorded[sizeof(KrelSubscriberStruct::ExecutableName)] = {};
    std::strncpy(recorded, c.recorded, sizeof recorded - 1);
    EXPECT_EQ(JudgeRecordedOwner(c.probe, recorded), c.expected);
  }
}

// The claim behind an event handle: held while its claimer has it, by that
// pid and generation only, and not once it is released or its process has
// been killed.
TEST(OwnerProbe, AClaimIsHeldOnlyByItsOwnProcessAndGeneration) {
  test::ScopedIpcPrefix prefix;
  const uint32_t me = platform::CurrentProcessId();
  platform::WakeupEvent event;
  ASSERT_EQ(event.Create(), 0);
  const uint32_t handle = event.handle();
  struct Case {
    const char* what;
    uint32_t pid;
    uint32_t handle;
    bool held;
  };
  const Case cases[] = {
      {"the claimer", me, handle, true},
      {"another pid", me + 1, handle, false},
      {"pid 0", 0, handle, false},
      {"an earlier generation", me, handle - (1u << 16), false},
      {"a handle no claim makes", me, 0, false},
      {"cell number 0", me, handle & 0xFFFF0000u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool held = !c.held;
    EXPECT_EQ(platform::IsEventClaimHeld(c.pid, c.handle, &held), 0);
    EXPECT_EQ(held, c.held);
  }
  event.Release();
  bool held = true;
  EXPECT_EQ(platform::IsEventClaimHeld(me, handle, &held), 0);
  EXPECT_FALSE(held) << "released";
}

TEST_F(Reconnect, AKilledOwnersClaimIsNotHeldAndAnOtherProcessIsNotItsOwner) {
  const int32_t handle = LeaveOrphan("probe", {"1:1"});
  ASSERT_GT(handle, 0);
  const KrelSubscriberStruct* slot = SlotOf(handle);
  const OwnerProbe probe = ProbeRecordedOwner(static_cast<uint32_t>(LoadSlotProcessId(slot)),
                                              LoadSlotEventHandle(slot));
  EXPECT_EQ(probe.claim_error, 0);
  EXPECT_FALSE(probe.claim_held);
  ChildProcess running("Holder", {"running", "0", "2:2"});
  const int32_t live = HandleOf(running);
  ASSERT_GT(live, 0);
  const OwnerProbe live_probe = ProbeRecordedOwner(
      static_cast<uint32_t>(LoadSlotProcessId(SlotOf(live))), LoadSlotEventHandle(SlotOf(live)));
  EXPECT_TRUE(live_probe.claim_held);
  EXPECT_EQ(live_probe.name_error, 0);
  EXPECT_EQ(std::string(SlotOf(live)->ExecutableName), live_probe.executable);
}


// ---- input and owners ----

// What X_Reconnect gives for each kind of name and owner. A refusal
// changes nothing in the region and leaves the handle unwritten, and the
// subscription of an ended owner can still be regained after it; a take-
// over gives the handle the owner had. The faults the rows catch: a name
// compared with its case; an empty name or one held only by a free slot or
// a slot being swept taken over (slot -1, or a slot that is no
// subscription any more); a running owner passed over; an ended owner
// refused because its id now belongs to a process of the same program.
TEST_F(Reconnect, EachNameAndOwnerGetsItsAnswer) {
  enum class Owner {
    kKilled,
    kRunning,
    kKilledThenSwept,
    kKilledWhileBeingSwept,
    kKilledIdGivenToThisProgram,
    kKilledIdGivenToAnotherProgram,
  };
  const std::string too_long(32, 'L');
  struct Case {
    const char* what;
    Owner owner;
    const char* name;
    bool null_handle;
    int32_t expected;
  };
  const Case cases[] = {
      {"the name as held", Owner::kKilled, "Line-4", false, 0},
      {"the name in another case", Owner::kKilled, "lINE-4", false, 0},
      {"a name of 32 characters", Owner::kKilled, too_long.c_str(), false,
       kSubscriptionNameTooLong},
      {"a name nobody holds", Owner::kKilled, "Line-5", false, kSubscriptionNameNotFound},
      {"the empty name", Owner::kKilled, "", false, kSubscriptionNameNotFound},
      {"no name", Owner::kKilled, nullptr, false, kE_POINTER},
      {"no place for the handle", Owner::kKilled, "Line-4", true, kE_POINTER},
      {"its owner runs", Owner::kRunning, "Line-4", false, kNameUsedByActiveProcess},
      {"swept by the server", Owner::kKilledThenSwept, "Line-4", false, kSubscriptionNameNotFound},
      {"being swept by the server", Owner::kKilledWhileBeingSwept, "Line-4", false,
       kSubscriptionNameNotFound},
      {"its owner's id now runs this program", Owner::kKilledIdGivenToThisProgram, "Line-4", false,
       0},
      {"its owner's id now runs another program", Owner::kKilledIdGivenToAnotherProgram, "Line-4",
       false, 0},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) {
      X_EndSubscriptionAPI();
      ASSERT_EQ(X_SetupSubscriptionAPI(kSubscribers, kPairs, 30, 1024, cache_dir().c_str()), 0);
    }
    first = false;
    std::unique_ptr<ChildProcess> running;
    std::unique_ptr<ChildProcess> idle;
    std::unique_ptr<OtherProgram> other;
    int32_t handle = 0;
    if (c.owner == Owner::kRunning) {
      running = std::make_unique<ChildProcess>(
          "Holder", std::vector<std::string>{"Line-4", "0", "1:1", "2:2"});
      handle = HandleOf(*running);
    } else {
      handle = LeaveOrphan("Line-4", {"1:1", "2:2"});
    }
    ASSERT_GT(handle, 0);
    switch (c.owner) {
      case Owner::kKilledThenSwept:
        TheManager().CleanupSubscriber(handle - 1, true);
        break;
      case Owner::kKilledWhileBeingSwept: {
        // As the sweep leaves the slot while it releases the pairs.
        RegionLock lock;
        KrelSubscriberStruct* slot = SlotOf(handle);
        StoreSlotOwner(slot, LoadSlotProcessId(slot), LoadSlotEventHandle(slot),
                       kSlotSweptByServer);
        break;
      }
      case Owner::kKilledIdGivenToThisProgram:
        idle = std::make_unique<ChildProcess>("Idle");
        ASSERT_EQ(idle->ReadLine(), "idle");
        GiveOwnerIdTo(handle, static_cast<uint32_t>(idle->pid()));
        break;
      case Owner::kKilledIdGivenToAnotherProgram:
        other = std::make_unique<OtherProgram>("/bin/sleep", std::vector<std::string>{"60"});
        ASSERT_GT(other->pid(), 0);
        GiveOwnerIdTo(handle, static_cast<uint32_t>(other->pid()));
        break;
      default:
        break;
    }
    const std::vector<uint8_t> before = RegionBytes();
    int32_t got = 4242;
    EXPECT_EQ(X_Reconnect(c.name, c.null_handle ? nullptr : &got), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(got, handle);
      EXPECT_EQ(static_cast<uint32_t>(LoadSlotProcessId(SlotOf(handle))),
                platform::CurrentProcessId());
      EXPECT_EQ(test::Changed(got), std::vector<Pair>{});
      EXPECT_EQ(X_Unsubscribe(got), 0);
      continue;
    }
    EXPECT_EQ(got, 4242);
    EXPECT_EQ(RegionDifference(before, RegionBytes()), "");
    if (c.owner == Owner::kKilled) {
      // Nothing was taken: the subscription is still there to regain.
      ASSERT_EQ(X_Reconnect("Line-4", &got), 0);
      EXPECT_EQ(got, handle);
      EXPECT_EQ(X_Unsubscribe(got), 0);
    }
  }
}

// The process check looks at the recorded owner directly: however many
// processes run, a running owner is found and keeps its subscription. (A
// listing of 1,024 process ids misses it when more than 1,024 processes
// with lower ids run, and the reconnect would take its subscription.)
TEST_F(Reconnect, ARunningOwnerIsFoundOnABusyMachine) {
  constexpr int kCrowd = 1100;
  std::vector<std::unique_ptr<OtherProgram>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<OtherProgram>("/bin/sleep", std::vector<std::string>{"60"}));
    if (crowd.back()->pid() <= 0) GTEST_SKIP() << "cannot start " << kCrowd << " processes";
  }
  ChildProcess owner("Holder", {"crowded", "0", "1:1"});
  const int32_t handle = HandleOf(owner);
  ASSERT_GT(handle, 0);
  int below = 0;
  DIR* proc = opendir("/proc");
  ASSERT_NE(proc, nullptr);
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end == '\0' && pid > 0 && pid < owner.pid()) ++below;
  }
  closedir(proc);
  if (below < 1024) GTEST_SKIP() << "process ids wrapped: " << below << " below the owner";
  const std::vector<uint8_t> before = RegionBytes();
  int32_t got = 77;
  EXPECT_EQ(X_Reconnect("crowded", &got), kNameUsedByActiveProcess);
  EXPECT_EQ(got, 77);
  EXPECT_EQ(RegionDifference(before, RegionBytes()), "");
}

// ---- a take-over that fails ----

// Each allocation of a take-over is refused in turn: the subscription
// object, its cache object, then per record of the chain its record
// object and per pair its field object. Every attempt fails with the code
// of what failed and leaves the region byte for byte as before it (the
// owner words, LastReadTime and the pending wake-up flag put back), so the
// attempt after the last refusal regains the subscription whole. So does
// one after a chain slot found naming another subscriber.
TEST_F(Reconnect, ATakeOverThatFailsAnywhereLeavesTheRegionAsItWas) {
  const int32_t handle = LeaveOrphan("Failing", {"1:1", "1:2", "2:5", "3:1"}, /*cache=*/1);
  ASSERT_GT(handle, 0);
  SendLong(2, 5, 25);
  ASSERT_EQ(SlotOf(handle)->NeedToWakeUp, 1);
  test::SetLastReadTime(handle, test::LastReadTimeOf(handle) - 0.5);

  // A damaged chain: its second slot names another subscriber.
  KrelFieldStruct* second = nullptr;
  {
    RegionLock lock;
    const RegionView region = TheManager().Region();
    KrelFieldStruct* first_slot = region.FieldAt(SlotOf(handle)->FirstFieldEntry);
    ASSERT_NE(first_slot, nullptr);
    second = region.FieldAt(first_slot->SubNextPointer);
    ASSERT_NE(second, nullptr);
    second->SubscriberIndex = handle;  // the next slot's index, not its own
  }
  std::vector<uint8_t> before = RegionBytes();
  int32_t got = 4242;
  EXPECT_EQ(X_Reconnect("Failing", &got), kRegionDamaged);
  EXPECT_EQ(got, 4242);
  EXPECT_EQ(RegionDifference(before, RegionBytes()), "");
  {
    RegionLock lock;
    second->SubscriberIndex = handle - 1;
  }

  before = RegionBytes();
  // 1 subscription + 1 cache + 3 records + 4 fields.
  constexpr uint32_t kAllocations = 9;
  uint32_t refused = 1;
  for (;; ++refused) {
    SCOPED_TRACE("allocation " + std::to_string(refused));
    RefuseSubscriberObjectForTesting(refused);
    const int32_t result = X_Reconnect("Failing", &got);
    RefuseSubscriberObjectForTesting(0);
    if (result == 0 || refused > kAllocations) {
      EXPECT_EQ(result, 0);
      break;
    }
    // The cache's set-up turns any failure into E_UNEXPECTED.
    EXPECT_EQ(result, refused == 2 ? kE_UNEXPECTED : kE_OUTOFMEMORY);
    EXPECT_EQ(got, 4242);
    EXPECT_EQ(RegionDifference(before, RegionBytes()), "");
  }
  EXPECT_EQ(refused, kAllocations + 1);
  EXPECT_EQ(got, handle);
  EXPECT_EQ(test::Changed(got), (std::vector<Pair>{{2, 5}}));
  EXPECT_EQ(DrainValues(got), "25");
  EXPECT_EQ(X_Unsubscribe(got), 0);
  const RegionCheckReport report = CheckRegion(TheManager().Region());
  EXPECT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(TheManager().Header()->TotalRecordFieldPairs, 0);
}


// A subscription of more pairs than one slice of the rebuilding (the
// objects are built a slice of the chain per hold of the region mutex): a
// failure in a late slice still leaves the region as it was, and the
// rebuilt subscription is whole, its records in chain order.
TEST_F(Reconnect, ALargeSubscriptionIsRebuiltWholeAcrossSlices) {
  X_EndSubscriptionAPI();
  ASSERT_EQ(X_SetupSubscriptionAPI(kSubscribers, 1024, 30, 1024, cache_dir().c_str()), 0);
  constexpr int32_t kLarge = 600, kRecords = 150;
  std::vector<std::string> pairs;
  for (int32_t i = 0; i < kLarge; ++i) {
    pairs.push_back(std::to_string(100 + i % kRecords) + ":" + std::to_string(i / kRecords));
  }
  const int32_t handle = LeaveOrphan("large", pairs);
  ASSERT_GT(handle, 0);
  test::ReportChange(100, 0);  // the first pair subscribed
  test::ReportChange(101, 2);  // pair 301
  test::ReportChange(249, 3);  // the last
  const std::vector<uint8_t> before = RegionBytes();
  int32_t got = 4242;
  // The subscription object, then 150 records and 600 fields in chain
  // order: allocation 700 falls in the third slice.
  RefuseSubscriberObjectForTesting(700);
  EXPECT_EQ(X_Reconnect("large", &got), kE_OUTOFMEMORY);
  RefuseSubscriberObjectForTesting(0);
  EXPECT_EQ(got, 4242);
  EXPECT_EQ(RegionDifference(before, RegionBytes()), "");
  ASSERT_EQ(X_Reconnect("large", &got), 0);
  EXPECT_EQ(got, handle);
  // Record 249 holds the newest pair, record 100 the oldest.
  EXPECT_EQ(test::Changed(got), (std::vector<Pair>{{249, 3}, {101, 2}, {100, 0}}));
  int32_t total = 0;
  EXPECT_EQ(X_GetSubscribedRecordAndFields(got, nullptr, nullptr, 0, &total), 0);
  EXPECT_EQ(total, kLarge);
  for (int32_t i = 0; i < kLarge; i += 37) test::ReportChange(100 + i % kRecords, i / kRecords);
  EXPECT_EQ(test::Changed(got).size(), static_cast<size_t>((kLarge + 36) / 37));
  EXPECT_EQ(X_Unsubscribe(got), 0);
  EXPECT_EQ(TheManager().Header()->TotalRecordFieldPairs, 0);
  EXPECT_EQ(TheManager().Header()->TotalSubscribers, 0);
}

// ---- the record's adoption of a slot ----

// A record object adopts only slots of its own record and subscription:
// the field object it makes owns the slot, and destroying it would release
// a slot another subscription holds. A tag adopted already adds nothing.
TEST_F(Reconnect, ARecordAdoptsOnlyItsOwnSlots) {
  const int32_t a = test::SubscribeTo("a", {{1, 1}, {1, 2}, {2, 1}});
  const int32_t b = test::SubscribeTo("b", {{1, 1}});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  KrelSubscriber* subscriber = KrelSubscriber::GetSubscriber(a);
  ASSERT_NE(subscriber, nullptr);
  RegionLock lock;
  ASSERT_TRUE(lock.held());
  const RegionView region = TheManager().Region();
  std::map<Pair, BasedOffset> mine;
  ASSERT_EQ(VisitSubscriberChain(region, SlotOf(a)->FirstFieldEntry,
                                 [&](const KrelFieldStruct* slot) {
                                   mine[{slot->RecordId, slot->FieldId}] =
                                       OffsetOfSlot(region, slot);
                                   return true;
                                 }),
            kOk);
  ASSERT_EQ(mine.size(), 3u);
  const BasedOffset theirs = SlotOf(b)->FirstFieldEntry;
  const std::vector<uint8_t> before = RegionBytes();
  struct Case {
    const char* what;
    BasedOffset slot;
    uint32_t expected;
    std::vector<int32_t> tags_after;
  };
  const Case cases[] = {
      {"its own 1:2", mine[{1, 2}], 0, {2}},
      {"1:2 again", mine[{1, 2}], 0, {2}},
      {"its own 1:1", mine[{1, 1}], 0, {1, 2}},
      {"another subscription's 1:1", theirs, AsUnsigned(kRegionDamaged), {1, 2}},
      {"its own 2:1, another record's", mine[{2, 1}], AsUnsigned(kRegionDamaged), {1, 2}},
      {"inside a slot", mine[{1, 1}] + 4, AsUnsigned(kRegionDamaged), {1, 2}},
      {"no slot", 0, AsUnsigned(kRegionDamaged), {1, 2}},
  };
  KrelRecord record(1, *subscriber, subscriber->GetSharedMemory());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(record.ReconstructField(c.slot), c.expected);
    std::vector<int32_t> tags;
    for (const KrelField* field : record.FieldsByTag()) {
      tags.push_back(field->GetFieldId());
      const Pair pair{1, field->GetFieldId()};
      EXPECT_EQ(field->GetFieldStruct(), mine[pair]);
      EXPECT_EQ(field->GetFieldIndex(), region.FieldIndexOf(field->GetFieldStruct()));
      EXPECT_TRUE(field->OwnsSlot());
    }
    EXPECT_EQ(tags, c.tags_after);
  }
  // The slots are subscription a's own record's to release.
  record.Abandon();
  EXPECT_EQ(RegionDifference(before, RegionBytes()), "");
}

}  // namespace
}  // namespace krel
