// The region dump on a plain buffer: whole texts for small regions of a
// known state, written out line by line from the dump's formats; the time
// text; damaged regions, which must print what they can and never read
// outside the mapping or a field; the holds the dump takes and what it
// prints while it holds them; and the view of slots in use for a large
// region.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "diag/region_dump.h"
#include "diag/region_dump_lines.h"
#include "region/field_chains.h"
#include "region/slot_allocator.h"
#include "support/child_process.h"
#include "support/plain_region.h"
#include "support/test_env.h"

namespace krel {
namespace {

using test::PlainRegion;
using test::ScopedEnv;
using test::SubscriberCounts;

// The local time zone for a scope. glibc reads TZ again only on tzset().
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) : env_(std::in_place, "TZ", zone) { ::tzset(); }
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

// UTC + 1:30, so that the local-time step of the time text shows.
constexpr const char kZone[] = "XYZ-1:30";

// A hold with nothing to hold (the buffer is the test's own), which checks
// that takes and gives alternate and that nothing is printed while it is
// taken; `on_take` may fail a take or change the region before it.
class TestHold : public DumpHold {
 public:
  explicit TestHold(std::FILE* out) : out_(out) {}
  ResultCode Take() override {
    EXPECT_FALSE(held_) << "taken twice";
    ++takes_;
    if (on_take) {
      const ResultCode result = on_take(takes_);
      if (result != kOk) return result;
    }
    held_ = true;
    position_ = std::ftell(out_);
    return kOk;
  }
  void Give() override {
    EXPECT_TRUE(held_) << "given without a take";
    EXPECT_EQ(std::ftell(out_), position_) << "printed while held";
    held_ = false;
  }
  int takes() const { return takes_; }
  bool held() const { return held_; }
  // Called with the number of the take (from 1) before it succeeds.
  std::function<ResultCode(int take)> on_take;

 private:
  std::FILE* out_;
  bool held_ = false;
  int takes_ = 0;
  long position_ = 0;
};

// The dump's text and result.
struct Dump {
  ResultCode result;
  std::string text;
  int takes;
};

Dump DumpOf(const RegionView& region, DumpView view = DumpView::kWhole,
            std::function<ResultCode(int)> on_take = nullptr) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  Dump dump{};
  {
    TestHold hold(out);
    hold.on_take = std::move(on_take);
    dump.result = WriteRegionDump(region, hold, view, out);
    EXPECT_FALSE(hold.held()) << "the dump ended holding";
    dump.takes = hold.takes();
  }
  std::fclose(out);
  dump.text.assign(buffer, size);
  std::free(buffer);
  return dump;
}

// Claims a free field slot for the pair and links it as a subscription
// does; returns the slot's index.
int32_t AddPair(PlainRegion& region, SubscriberCounts& counts, int32_t subscriber,
                int32_t record, int32_t field, int16_t mask = 0) {
  const RegionView view = region.view();
  const FieldPair pair{subscriber, record, field, mask};
  EXPECT_EQ(CheckFieldClaim(view, pair), kOk);
  const int32_t index = FindFreeFieldSlot(view);
  EXPECT_GE(index, 0);
  FillFieldSlot(view, index, pair);
  MarkFieldSlot(view, index, false);
  EXPECT_EQ(LinkIntoRecordList(view, index), kOk);
  EXPECT_EQ(LinkIntoSubscriberChain(view, index), kOk);
  IncrementSubscriberRecordFields(view, subscriber);
  counts.Gained(subscriber, record);
  return index;
}

// Slot `index`, which the test knows to exist (a null here would be the
// fixture's fault, so it ends the test binary).
KrelSubscriberStruct* SubscriberAt(const RegionView& view, int32_t index) {
  KrelSubscriberStruct* slot = view.SubscriberSlot(index);
  if (slot == nullptr) std::abort();
  return slot;
}

void SetText(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  std::strncpy(field, text, size);
}

const std::string kLong = std::string(75, '*') + "\n";
const std::string kShort = std::string(74, '*') + "\n";

// 2026-12-24 12:34:56 UTC: 46380 days after 1899-12-30 and 45296 seconds.
constexpr double kChristmasEve = 46380.0 + 45296.0 / 86400.0;

// ---- Whole texts --------------------------------------------------------

// The region as set-up leaves it, S = 32 and P = 1: the header, no record
// lines, two subscriber bitmap entries, no subscriber lines, one field
// bitmap row of two words, no field lines.
TEST(RegionDumpText, AFreshRegionOf32By1) {
  ScopedZone zone(kZone);
  PlainRegion region(32, 1);
  const std::string expected =
      kLong +
      "Subscription Header: Begin=0, End=335, Size=336\n"
      "\n"
      "Version                 : 2\n"
      "Cached Location         : */tmp/cache*\n"
      "key                     : 0.0\n"
      "Max Subscribers         : 32\n"
      "Max RecordField Pairs   : 1\n"
      "Total Subscribers       : 0\n"
      "Total RecordField Pairs : 0\n"
      "Total Reserved Mem      : 16785376\n"
      "Total Committed Mem     : 0\n"
      "Next Subscriber Index   : 0\n"
      "Subscriber BitsMap Ptr  : 16777552\n"
      "Subscriber List Pointer : 16777560\n"
      "Next Field Index        : 0\n"
      "Field BitsMap Pointer   : 16784472\n"
      "Field List Pointer      : 16784480\n"
      "CachedFileSize          : 1024\n"
      "Timeout                 : 30\n"
      "StopQueuingFileSize     : 0\n"
      "Record Array Pointer    : 336\n" +
      kLong +
      "Records Section: Begin=336, End=16777551, Size=16777216\n"
      "\n" +
      kShort +
      "Subscriber BitMap Section: Begin=16777552, End=16777559, Size=8\n"
      "\n"
      "Entry 0: ffffffff\n"
      "Entry 1: ffffffff\n" +
      kShort +
      "Subscriber Section: Begin=16777560, End=16784471, Size=6912\n"
      "\n" +
      kShort +
      "Field BitMap Section: Begin=16784472, End=16784479, Size=8\n"
      "\n"
      "0000: ffffffff ffffffff \n" +
      kShort +
      "Field Section: Begin=16784480, End=16785375, Size=896\n"
      "\n";
  const Dump dump = DumpOf(region.view());
  EXPECT_EQ(dump.result, kOk);
  EXPECT_EQ(dump.text, expected);
}

// One subscriber (slot 3) with four pairs, S = 32 and P = 4:
//   field slot 0: record 5, field 0x2A
//   field slot 1: record 5, field 7, mask 192, changed: the head of record
//                 5's list, before slot 0 (ascending field ids)
//   field slot 2: record 2097151 (the last id), field -1, mask -32768
//   field slot 3: record 0, field 0: in use, but no field lines
// Its chain runs 3, 2, 1, 0 (newest first). Around it: slot 1 swept by the
// server (State 2, ProcessId 0), slot 7 with stale texts and ProcessId 0,
// record 9 with a counter and no list: none of them printed. The header's
// free fields and the slot's fields are set to values that differ from
// each other and from their neighbours.
TEST(RegionDumpText, OneSubscriberWithFourPairsIn32By4) {
  ScopedZone zone(kZone);
  PlainRegion region(32, 4);
  const RegionView view = region.view();
  SubscriberCounts counts(view);
  KrelSubscriptionHeader* h = region.header();
  SetText(h->CachedLocation, sizeof h->CachedLocation, "/var/krel cache");
  h->Key = _XUSTS{1798115696, 5};
  h->CachedFileSize = 2048;
  h->StopQueuingFileSize = 4096;

  region.ActivateSubscriber(3);
  KrelSubscriberStruct* sub = SubscriberAt(view, 3);
  SetText(sub->ExecutableName, sizeof sub->ExecutableName, "historian-reader");
  SetText(sub->SubscriberName, sizeof sub->SubscriberName, "Golden.Sub");
  const double last_read = kChristmasEve;
  std::memcpy(&sub->LastReadTime, &last_read, sizeof last_read);
  sub->ProcessId = 4242;
  sub->WakeupEventHandle = 0x80010008u;
  sub->Timeout = 45;
  sub->IsCacheOn = 1;
  sub->NeedToWakeUp = 1;
  ASSERT_EQ(AddPair(region, counts, 3, 5, 0x2A), 0);
  ASSERT_EQ(AddPair(region, counts, 3, 5, 7, 192), 1);
  ASSERT_EQ(AddPair(region, counts, 3, 2097151, -1, -32768), 2);
  ASSERT_EQ(AddPair(region, counts, 3, 0, 0), 3);
  view.FieldSlot(1)->Updated = 1;
  view.Record(2097151)->SubscriberCounter = -2;

  SubscriberAt(view, 1)->State = kSlotSweptByServer;
  SetText(SubscriberAt(view, 7)->SubscriberName, 32, "ghost");
  SubscriberAt(view, 7)->State = kSlotActive;
  view.Record(9)->SubscriberCounter = 3;

  const std::string expected =
      kLong +
      "Subscription Header: Begin=0, End=335, Size=336\n"
      "\n"
      "Version                 : 2\n"
      "Cached Location         : */var/krel cache*\n"
      "key                     : 1798115696.5\n"
      "Max Subscribers         : 32\n"
      "Max RecordField Pairs   : 4\n"
      "Total Subscribers       : 1\n"
      "Total RecordField Pairs : 4\n"
      "Total Reserved Mem      : 16788076\n"
      "Total Committed Mem     : 0\n"
      "Next Subscriber Index   : 1\n"
      "Subscriber BitsMap Ptr  : 16777552\n"
      "Subscriber List Pointer : 16777560\n"
      "Next Field Index        : 4\n"
      "Field BitsMap Pointer   : 16784472\n"
      "Field List Pointer      : 16784492\n"
      "CachedFileSize          : 2048\n"
      "Timeout                 : 30\n"
      "StopQueuingFileSize     : 4096\n"
      "Record Array Pointer    : 336\n" +
      kLong +
      "Records Section: Begin=336, End=16777551, Size=16777216\n"
      "\n"
      "RecordId            : 0\n"
      "Subscriber Counter  : 1\n"
      "First Field Entry         : 3\n"
      "\n"
      "RecordId            : 5\n"
      "Subscriber Counter  : 1\n"
      "First Field Entry         : 1\n"
      "\n"
      "RecordId            : 2097151\n"
      "Subscriber Counter  : -2\n"
      "First Field Entry         : 2\n"
      "\n" +
      kShort +
      "Subscriber BitMap Section: Begin=16777552, End=16777559, Size=8\n"
      "\n"
      "Entry 0: fffffff7\n"
      "Entry 1: ffffffff\n" +
      kShort +
      "Subscriber Section: Begin=16777560, End=16784471, Size=6912\n"
      "\n"
      "Index                     : 3\n"
      "Executable Name           : *historian-reader*\n"
      "Subscriber Name           : *Golden.Sub*\n"
      "Last Read Time            : 12/24/2026 14:04:56.000\n"
      "ProcessId                 : 4242\n"
      "Wakeup Event Handle       : -2147418104\n"
      "First Field Entry         : 3\n"
      "Timeout                   : 45 mins\n"
      "Total Record&Field        : 4\n"
      "State                     : 1\n"
      "Is Cache On               : 1\n"
      "Need to Wake Up           : 1\n"
      "\n" +
      kShort +
      "Field BitMap Section: Begin=16784472, End=16784491, Size=20\n"
      "\n"
      "0000: fffffff0 ffffffff ffffffff ffffffff ffffffff \n" +
      kShort +
      "Field Section: Begin=16784492, End=16788075, Size=3584\n"
      "\n"
      "Index                     : 0\n"
      "Record Id                 : 5\n"
      "Field Id                  : 2a\n"
      "Subscriber Index          : 3\n"
      "Next Pointer              : NULL\n"
      "Same Pointer              : NULL\n"
      "Sub Next Pointer          : NULL\n"
      "Updated                   : 0\n"
      "QualityRequired           : 0\n"
      "\n"
      "Index                     : 1\n"
      "Record Id                 : 5\n"
      "Field Id                  : 7\n"
      "Subscriber Index          : 3\n"
      "Next Pointer              : 0\n"
      "Same Pointer              : NULL\n"
      "Sub Next Pointer          : 0\n"
      "Updated                   : 1\n"
      "QualityRequired           : 192\n"
      "\n"
      "Index                     : 2\n"
      "Record Id                 : 2097151\n"
      "Field Id                  : ffffffff\n"
      "Subscriber Index          : 3\n"
      "Next Pointer              : NULL\n"
      "Same Pointer              : NULL\n"
      "Sub Next Pointer          : 1\n"
      "Updated                   : 0\n"
      "QualityRequired           : -32768\n"
      "\n";
  const std::vector<uint8_t> before = region.Snapshot();
  const Dump dump = DumpOf(view);
  EXPECT_EQ(dump.result, kOk);
  EXPECT_EQ(dump.text, expected);
  EXPECT_TRUE(region.Matches(before)) << "the dump changed the region";
}

// S = 32 and P = 1 with three subscribers: slots 0 and 31 share record 5
// field 1 (a same-field chain from slot 0 to slot 1), slot 16 holds no pair.
// The last read times are DATE 0 (1899-12-30 00:00 UTC) and NaN.
TEST(RegionDumpText, ThreeSubscribersSharingAPairIn32By1) {
  ScopedZone zone(kZone);
  PlainRegion region(32, 1);
  const RegionView view = region.view();
  SubscriberCounts counts(view);
  region.ActivateSubscriber(0);
  region.ActivateSubscriber(31);
  region.ActivateSubscriber(16);
  SetText(SubscriberAt(view, 0)->SubscriberName, 32, "first");
  KrelSubscriberStruct* second = SubscriberAt(view, 31);
  SetText(second->ExecutableName, sizeof second->ExecutableName, "b");
  SetText(second->SubscriberName, sizeof second->SubscriberName, "second");
  const double never = std::numeric_limits<double>::quiet_NaN();
  std::memcpy(&second->LastReadTime, &never, sizeof never);
  second->WakeupEventHandle = (1u << 16) | 32u;
  second->Timeout = 30;
  KrelSubscriberStruct* idle = SubscriberAt(view, 16);
  SetText(idle->SubscriberName, 32, "idle");
  const double last_read = kChristmasEve;
  std::memcpy(&idle->LastReadTime, &last_read, sizeof last_read);
  ASSERT_EQ(AddPair(region, counts, 0, 5, 1), 0);
  ASSERT_EQ(AddPair(region, counts, 31, 5, 1, 4), 1);
  view.FieldSlot(1)->Updated = 1;

  const std::string subscriber_tail =
      "Timeout                   : 0 mins\n"
      "Total Record&Field        : 1\n"
      "State                     : 1\n"
      "Is Cache On               : 0\n"
      "Need to Wake Up           : 0\n"
      "\n";
  const std::string expected =
      kLong +
      "Subscription Header: Begin=0, End=335, Size=336\n"
      "\n"
      "Version                 : 2\n"
      "Cached Location         : */tmp/cache*\n"
      "key                     : 0.0\n"
      "Max Subscribers         : 32\n"
      "Max RecordField Pairs   : 1\n"
      "Total Subscribers       : 3\n"
      "Total RecordField Pairs : 2\n"
      "Total Reserved Mem      : 16785376\n"
      "Total Committed Mem     : 0\n"
      "Next Subscriber Index   : 3\n"
      "Subscriber BitsMap Ptr  : 16777552\n"
      "Subscriber List Pointer : 16777560\n"
      "Next Field Index        : 2\n"
      "Field BitsMap Pointer   : 16784472\n"
      "Field List Pointer      : 16784480\n"
      "CachedFileSize          : 1024\n"
      "Timeout                 : 30\n"
      "StopQueuingFileSize     : 0\n"
      "Record Array Pointer    : 336\n" +
      kLong +
      "Records Section: Begin=336, End=16777551, Size=16777216\n"
      "\n"
      "RecordId            : 5\n"
      "Subscriber Counter  : 2\n"
      "First Field Entry         : 0\n"
      "\n" +
      kShort +
      "Subscriber BitMap Section: Begin=16777552, End=16777559, Size=8\n"
      "\n"
      "Entry 0: 7ffefffe\n"
      "Entry 1: ffffffff\n" +
      kShort +
      "Subscriber Section: Begin=16777560, End=16784471, Size=6912\n"
      "\n"
      "Index                     : 0\n"
      "Executable Name           : **\n"
      "Subscriber Name           : *first*\n"
      "Last Read Time            : 12/30/1899 01:30:00.000\n"
      "ProcessId                 : 1000\n"
      "Wakeup Event Handle       : 0\n"
      "First Field Entry         : 0\n" +
      subscriber_tail +
      "Index                     : 16\n"
      "Executable Name           : **\n"
      "Subscriber Name           : *idle*\n"
      "Last Read Time            : 12/24/2026 14:04:56.000\n"
      "ProcessId                 : 1016\n"
      "Wakeup Event Handle       : 0\n"
      "First Field Entry         : NULL\n"
      "Timeout                   : 0 mins\n"
      "Total Record&Field        : 0\n"
      "State                     : 1\n"
      "Is Cache On               : 0\n"
      "Need to Wake Up           : 0\n"
      "\n"
      "Index                     : 31\n"
      "Executable Name           : *b*\n"
      "Subscriber Name           : *second*\n"
      "Last Read Time            : Undefined\n"
      "ProcessId                 : 1031\n"
      "Wakeup Event Handle       : 65568\n"
      "First Field Entry         : 1\n"
      "Timeout                   : 30 mins\n"
      "Total Record&Field        : 1\n"
      "State                     : 1\n"
      "Is Cache On               : 0\n"
      "Need to Wake Up           : 0\n"
      "\n" +
      kShort +
      "Field BitMap Section: Begin=16784472, End=16784479, Size=8\n"
      "\n"
      "0000: fffffffc ffffffff \n" +
      kShort +
      "Field Section: Begin=16784480, End=16785375, Size=896\n"
      "\n"
      "Index                     : 0\n"
      "Record Id                 : 5\n"
      "Field Id                  : 1\n"
      "Subscriber Index          : 0\n"
      "Next Pointer              : NULL\n"
      "Same Pointer              : 1\n"
      "Sub Next Pointer          : NULL\n"
      "Updated                   : 0\n"
      "QualityRequired           : 0\n"
      "\n"
      "Index                     : 1\n"
      "Record Id                 : 5\n"
      "Field Id                  : 1\n"
      "Subscriber Index          : 31\n"
      "Next Pointer              : NULL\n"
      "Same Pointer              : NULL\n"
      "Sub Next Pointer          : NULL\n"
      "Updated                   : 1\n"
      "QualityRequired           : 4\n"
      "\n";
  const Dump dump = DumpOf(view);
  EXPECT_EQ(dump.result, kOk);
  EXPECT_EQ(dump.text, expected);
}

// ---- The time text ------------------------------------------------------

TEST(RegionDumpText, LastReadTimeIsTheLocalTimeOfTheUtcDateInWholeSeconds) {
  struct Case {
    const char* zone;
    double date;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      // the zone's offset is applied, in both directions and not at all
      {kZone, kChristmasEve, "12/24/2026 14:04:56.000"},
      {"ABC+5", kChristmasEve, "12/24/2026 07:34:56.000"},
      {"UTC0", kChristmasEve, "12/24/2026 12:34:56.000"},
      // the offset carries into the next day, month and year
      {kZone, 46387.0 + 82800.0 / 86400.0, "01/01/2027 00:30:00.000"},
      // whole seconds, to the nearest: the milliseconds are always 000
      {"UTC0", kChristmasEve + 0.6 / 86400.0, "12/24/2026 12:34:57.000"},
      {"UTC0", kChristmasEve + 0.4 / 86400.0, "12/24/2026 12:34:56.000"},
      // single-digit months, days and times keep two digits
      {"UTC0", 25569.0 + 3661.0 / 86400.0, "01/01/1970 01:01:01.000"},
      // DATE 0, and a date before it whose time of day counts forward
      {"UTC0", 0.0, "12/30/1899 00:00:00.000"},
      {"ABC+5", 0.0, "12/29/1899 19:00:00.000"},
      {"UTC0", -1.25, "12/29/1899 06:00:00.000"},
      // no calendar time
      {kZone, std::numeric_limits<double>::quiet_NaN(), "Undefined"},
      {kZone, inf, "Undefined"},
      {kZone, -inf, "Undefined"},
      {kZone, 1e300, "Undefined"},
      {kZone, -1e7, "Undefined"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    char text[64];
    std::memset(text, 'X', sizeof text);
    dump::FormatLastReadTime(c.date, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.zone << " " << c.date;
  }
}

// ---- Damaged regions ----------------------------------------------------

// The one-subscriber state of S = 32, P = 4: field slots 0 (record 5,
// field 2), 1 (record 5, field 9) and 2 (record 8, field 1) of subscriber
// 0, chained 2, 1, 0.
struct SmallState {
  PlainRegion region{32, 4};
  RegionView view = region.view();
  SubscriberCounts counts{view};
  SmallState() {
    region.ActivateSubscriber(0);
    AddPair(region, counts, 0, 5, 2);
    AddPair(region, counts, 0, 5, 9);
    AddPair(region, counts, 0, 8, 1);
  }
  BasedOffset FieldListPointer() const { return view.header()->FieldListPointer; }
  BasedOffset OffsetOf(int32_t slot) const { return view.FieldOffset(slot); }
};

// Each damage is one a process that died half way through a write, or a
// stray write, could leave. A dump that followed the header's numbers or
// an offset without checking them would read outside the mapping (a crash
// under the sanitizers, and mostly without), a text past its field, or
// print a slot number that is not one; a dump that walked the chains would
// go round a cycle for ever. Every one ends with 0 and prints each damaged
// entry as such.
TEST(RegionDumpDamage, EachDamageIsPrintedAsSuchAndTheDumpEnds) {
  const BasedOffset first = SmallState().FieldListPointer();
  const BasedOffset past_last = first + 28 * 128;
  struct Case {
    const char* damage;
    std::function<void(SmallState&)> apply;
    std::vector<std::string> lines;  // each must be in the text
    bool fields_printed;             // whether the field section comes
  };
  const std::string no_slot = " names no field slot\n";
  const std::vector<Case> cases = {
      {"a next pointer one past the last slot",
       [&](SmallState& s) { s.view.FieldSlot(1)->NextPointer = past_last; },
       {"Next Pointer              : offset " + std::to_string(past_last) + no_slot},
       true},
      {"a same pointer inside a slot",
       [&](SmallState& s) { s.view.FieldSlot(0)->SamePointer = first + 28 + 4; },
       {"Same Pointer              : offset " + std::to_string(first + 32) + no_slot},
       true},
      {"a sub next pointer into the header",
       [&](SmallState& s) { s.view.FieldSlot(2)->SubNextPointer = 12; },
       {"Sub Next Pointer          : offset 12" + no_slot},
       true},
      {"a record list head in the subscriber slots",
       [&](SmallState& s) { s.view.Record(8)->FirstFieldEntry = 16777560; },
       {"RecordId            : 8\nSubscriber Counter  : 1\n"
        "First Field Entry         : offset 16777560" + no_slot},
       true},
      {"a subscriber chain head at the top of the offsets",
       [&](SmallState& s) { SubscriberAt(s.view, 0)->FirstFieldEntry = 0xFFFFFFFFu; },
       {"First Field Entry         : offset 4294967295" + no_slot},
       true},
      {"a record list and a subscriber chain that run in circles",
       [&](SmallState& s) {
         s.view.FieldSlot(1)->NextPointer = s.OffsetOf(0);
         s.view.FieldSlot(2)->SubNextPointer = s.OffsetOf(2);
         s.view.FieldSlot(0)->SamePointer = s.OffsetOf(0);
       },
       {"Index                     : 0\nRecord Id                 : 5\n"
        "Field Id                  : 2\nSubscriber Index          : 0\n"
        "Next Pointer              : 1\nSame Pointer              : 0\n",
        "Index                     : 1\nRecord Id                 : 5\n"
        "Field Id                  : 9\nSubscriber Index          : 0\n"
        "Next Pointer              : 0\n",
        "Index                     : 2\nRecord Id                 : 8\n"
        "Field Id                  : 1\nSubscriber Index          : 0\n"
        "Next Pointer              : NULL\nSame Pointer              : NULL\n"
        "Sub Next Pointer          : 2\n"},
       true},
      {"texts without a terminator",
       [&](SmallState& s) {
         KrelSubscriberStruct* slot = SubscriberAt(s.view, 0);
         std::memset(slot->ExecutableName, 'x', sizeof slot->ExecutableName);
         std::memset(slot->SubscriberName, 'y', sizeof slot->SubscriberName);
         std::memset(s.view.header()->CachedLocation, 'c', 260);
         // Non-zero bytes after each text, which a read past its field
         // would take in: 'AAAA', and a DATE whose first byte is 'U'.
         s.view.header()->Key.Seconds = 0x41414141;
         const double third = 1.0 / 3.0;
         std::memcpy(&slot->LastReadTime, &third, sizeof third);
       },
       {"Executable Name           : *" + std::string(128, 'x') + "*\n",
        "Subscriber Name           : *" + std::string(32, 'y') + "*\n",
        "Cached Location         : *" + std::string(260, 'c') + "*\n"},
       true},
      {"limits far beyond the mapping",
       [&](SmallState& s) { s.view.header()->MaxSubscribers = 1u << 20; },
       {"Max Subscribers         : 1048576\n",
        "Dump stopped: the header does not describe the region: Max Subscribers 1048576 and "
        "Max RecordField Pairs 4 need " +
            std::to_string(ComputeRegionGeometry(1u << 20, 4).total_size) +
            " bytes, 16788076 are mapped\n"},
       false},
      {"limits whose region does not fit in 32 bits",
       [&](SmallState& s) { s.view.header()->MaxRecordFieldPairs = 0x10000000u; },
       {"Dump stopped: the header does not describe the region: Max Subscribers 32 and "
        "Max RecordField Pairs 268435456 need " +
            std::to_string(ComputeRegionGeometry(32, 0x10000000u).total_size) +
            " bytes, 16788076 are mapped\n"},
       false},
      {"the field slots moved past the end",
       [&](SmallState& s) { s.view.header()->FieldListPointer = 0xFFFFFF00u; },
       {"Dump stopped: the header does not describe the region: Field List Pointer is "
        "4294967040, not 16784492 as the limits give\n"},
       false},
      {"the subscriber slots moved into the record table",
       [&](SmallState& s) { s.view.header()->SubscriberListPointer = 400; },
       {"Dump stopped: the header does not describe the region: Subscriber List Pointer is "
        "400, not 16777560 as the limits give\n"},
       false},
      {"another version",
       [&](SmallState& s) { s.view.header()->Version = 3; },
       {"Version                 : 3\n",
        "Dump stopped: the header does not describe the region: Version is 3, not 2\n"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    SmallState state;
    c.apply(state);
    const Dump dump = DumpOf(state.view);
    EXPECT_EQ(dump.result, kOk);
    for (const std::string& line : c.lines) {
      EXPECT_NE(dump.text.find(line), std::string::npos) << line << "\nin\n" << dump.text;
    }
    EXPECT_EQ(dump.text.find("Field Section:") != std::string::npos, c.fields_printed);
    if (!c.fields_printed) {
      // The header is printed, then the reason, and nothing that the
      // header's numbers would have located.
      EXPECT_EQ(dump.text.find("Records Section"), std::string::npos);
      EXPECT_EQ(dump.text.rfind("Dump stopped: "), dump.text.find("Dump stopped: "));
      EXPECT_EQ(dump.text.back(), '\n');
    }
  }
}

// A mapping shorter than the header: not even the header is read.
TEST(RegionDumpDamage, AMappingShorterThanTheHeaderPrintsOnlyWhy) {
  SmallState state;
  const RegionView short_view(state.view.base(), 100);
  const Dump dump = DumpOf(short_view);
  EXPECT_EQ(dump.result, kOk);
  EXPECT_EQ(dump.text, "Dump stopped: 100 bytes are mapped, fewer than the header's 336\n");
}

// ---- Holds --------------------------------------------------------------

// The hold is taken for each slice and given back before the slice is
// printed (TestHold checks both on every hold); the region's numbers are
// read again at every hold, and a failed hold ends the dump with its code.
TEST(RegionDumpHolds, AFirstHoldThatFailsPrintsNothingAndGivesItsCode) {
  SmallState state;
  const Dump dump = DumpOf(state.view, DumpView::kWhole,
                           [](int) { return static_cast<ResultCode>(kE_UNEXPECTED); });
  EXPECT_EQ(dump.result, kE_UNEXPECTED);
  EXPECT_EQ(dump.text, "");
  EXPECT_EQ(dump.takes, 1);
}

TEST(RegionDumpHolds, ALaterHoldThatFailsCutsTheDumpShortWithItsCode) {
  SmallState state;
  const Dump whole = DumpOf(state.view);
  ASSERT_GT(whole.takes, 3);
  const ResultCode code = platform::kErrorFileCorrupt;
  for (int failing = 2; failing <= whole.takes; ++failing) {
    SCOPED_TRACE(failing);
    const Dump cut =
        DumpOf(state.view, DumpView::kWhole, [&](int take) { return take == failing ? code : kOk; });
    EXPECT_EQ(cut.result, code);
    EXPECT_EQ(cut.takes, failing);
    const std::string last =
        "Dump cut short: the region mutex could not be taken (" + std::to_string(code) + ")\n";
    ASSERT_GE(cut.text.size(), last.size());
    EXPECT_EQ(cut.text.substr(cut.text.size() - last.size()), last);
    // What came before is the whole dump's beginning.
    const std::string before = cut.text.substr(0, cut.text.size() - last.size());
    EXPECT_EQ(whole.text.compare(0, before.size(), before), 0);
  }
}

// A header that changes between two holds (limits raised past the
// mapping, or other limits that still fit) ends the dump there: every
// later slice would place the sections by the old numbers.
TEST(RegionDumpHolds, AHeaderThatChangesDuringTheDumpEndsItThere) {
  struct Case {
    const char* change;
    std::function<void(KrelSubscriptionHeader*)> apply;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"limits past the mapping", [](KrelSubscriptionHeader* h) { h->MaxSubscribers = 1u << 20; },
       "Max Subscribers 1048576 and Max RecordField Pairs 4 need " +
           std::to_string(ComputeRegionGeometry(1u << 20, 4).total_size) +
           " bytes, 16788076 are mapped"},
      {"the field slots moved", [](KrelSubscriptionHeader* h) { h->FieldListPointer += 28; },
       "Field List Pointer is 16784520, not 16784492 as the limits give"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    for (int changing = 2; changing <= 4; ++changing) {
      SmallState state;
      const Dump dump = DumpOf(state.view, DumpView::kWhole, [&](int take) {
        if (take == changing) c.apply(state.view.header());
        return kOk;
      });
      EXPECT_EQ(dump.result, kOk);
      const std::string last = "Dump cut short: the header changed during the dump: " + c.why + "\n";
      ASSERT_GE(dump.text.size(), last.size()) << dump.text;
      EXPECT_EQ(dump.text.substr(dump.text.size() - last.size()), last) << dump.text;
    }
  }
}

// Another process that writes the header without the mutex while the dump
// reads (a stray or hostile writer: the region is open to every user by
// default). The dump checks the header at every hold, but a section must
// then be placed by the header it checked, not by reading the header again
// for every slot. From the hold of the subscriber bitmap on, the child
// flips Field List Pointer to a value far past the mapping for a moment
// now and then, so a dump that read it again would read there. Every dump
// must end, cut short or whole, without a fault.
KREL_CHILD_MAIN(DumpWhileTheHeaderFlips) {
  (void)args;
  const uint32_t s = 64;
  const uint32_t p = 4096;
  const uint32_t size = ComputeRegionSize32(s, p);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  void* control = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED || control == MAP_FAILED) return 20;
  auto* base = static_cast<uint8_t*>(memory);
  LayOutRegion(base, RegionSettings{s, p, 30, size, 1024, "/tmp/cache", 0});
  const RegionView view(base, size);
  volatile uint32_t* pointer = &view.header()->FieldListPointer;
  const uint32_t good = *pointer;
  // flip: 1 while the child is to flip; idle: 1 while it is not flipping,
  // with the pointer good.
  auto* flip = new (control) std::atomic<int>(0);
  auto* idle = new (static_cast<char*>(control) + 64) std::atomic<int>(1);
  const pid_t flipper = ::fork();
  if (flipper < 0) return 21;
  if (flipper == 0) {
    // It must not outlive a dump that faulted.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() == 1) ::_exit(0);
    for (;;) {
      if (flip->load() == 0) {
        idle->store(1);
        continue;
      }
      idle->store(0);
      *pointer = 0xFFFFFF00u;
      for (int i = 0; i < 200; ++i) (void)*pointer;
      *pointer = good;
      for (int i = 0; i < 4000; ++i) (void)*pointer;
    }
  }
  // The holds before the subscriber bitmap's: the first, and the record
  // table's slices.
  const int before_bitmap = 1 + static_cast<int>(kRecordTableEntries / 65536);
  int whole = 0;
  for (int i = 0; i < 40; ++i) {
    const Dump dump = DumpOf(view, DumpView::kWhole, [&](int take) {
      if (take > before_bitmap) flip->store(1);
      return kOk;
    });
    flip->store(0);
    while (idle->load() == 0) {
    }
    if (dump.result != kOk) return 22;
    if (dump.text.find("Dump cut short") == std::string::npos) ++whole;
  }
  ::kill(flipper, SIGKILL);
  ::waitpid(flipper, nullptr, 0);
  test::Say("whole " + std::to_string(whole));
  return 0;
}

TEST(RegionDumpDamage, AHeaderWrittenDuringTheDumpNeverMakesItReadOutsideTheRegion) {
  test::ChildProcess child("DumpWhileTheHeaderFlips");
  const std::string said = child.ReadLine(60000);
  EXPECT_EQ(child.Wait(60000), 0) << "the dump faulted (128 + signal) or failed";
  EXPECT_EQ(said.rfind("whole ", 0), 0u) << said;
}

// ---- The view of slots in use -------------------------------------------

// S = 2000, P = 1000: 2,000,000 field slots, whose bitmap is 62,501 words in
// 7,813 rows, and 63 subscriber bitmap words. One subscriber (slot 1500)
// holds the pairs in field slots 0 and 1,000,000. The whole view prints
// every word; the view of slots in use prints the words and rows that hold
// a slot in use and how many were left out, and every other line alike.
TEST(RegionDumpViews, TheViewOfSlotsInUseLeavesOutOnlyTheFreeBitmapWords) {
  PlainRegion region(2000, 1000);
  const RegionView view = region.view();
  SubscriberCounts counts(view);
  region.ActivateSubscriber(1500);
  ASSERT_EQ(AddPair(region, counts, 1500, 12, 3), 0);
  view.header()->NextFieldIndex = 1000000;
  ASSERT_EQ(AddPair(region, counts, 1500, 2000000, 4), 1000000);

  const Dump whole = DumpOf(view, DumpView::kWhole);
  const Dump used = DumpOf(view, DumpView::kInUse);
  ASSERT_EQ(whole.result, kOk);
  ASSERT_EQ(used.result, kOk);
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(whole.text, "\nEntry "), 63u);
  EXPECT_EQ(count(whole.text, " ffffffff"), 62u + 62499u);
  // The last row has five words, the last of them all bits past the last
  // slot; the line feed after the last word ends it.
  EXPECT_NE(whole.text.find("\n62496: ffffffff ffffffff ffffffff ffffffff ffffffff \n" +
                            std::string(74, '*') + "\n"),
            std::string::npos);

  const std::string subscriber_bitmap =
      "Subscriber BitMap Section: Begin=16777552, End=16777803, Size=252\n"
      "\n"
      "Entry 46: efffffff\n"
      "Entries not shown, every slot free: 62\n";
  // Field slot 0 is bit 0 of word 0; 1,000,000 is bit 0 of word 31250, in
  // the row of words 31248 to 31255.
  const std::string field_rows =
      "\n0000: fffffffe ffffffff ffffffff ffffffff ffffffff ffffffff ffffffff ffffffff \n"
      "31248: ffffffff ffffffff fffffffe ffffffff ffffffff ffffffff ffffffff ffffffff \n"
      "\nRows not shown, every slot free: 7811\n";
  EXPECT_NE(used.text.find(subscriber_bitmap), std::string::npos) << used.text;
  EXPECT_NE(used.text.find(field_rows), std::string::npos) << used.text;
  EXPECT_EQ(count(used.text, "\nEntry "), 1u);
  EXPECT_LT(used.text.size(), 4000u);

  // Apart from the bitmap sections the two texts are the same.
  auto without_bitmaps = [](const std::string& text) {
    std::string rest = text;
    for (const char* title : {"Subscriber BitMap Section", "Field BitMap Section"}) {
      const size_t from = rest.find(title);
      const size_t to = rest.find(std::string(74, '*'), from);
      if (from == std::string::npos || to == std::string::npos) return std::string("missing");
      rest.erase(from, to - from);
    }
    return rest;
  };
  EXPECT_EQ(without_bitmaps(used.text), without_bitmaps(whole.text));
  EXPECT_NE(used.text.find("Index                     : 1000000\nRecord Id                 : "
                           "2000000\nField Id                  : 4\n"),
            std::string::npos);
}

}  // namespace
}  // namespace krel
