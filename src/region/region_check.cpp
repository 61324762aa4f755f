// The region consistency check: bitmaps, slots, chains and counters.
//
// The walks mark each field slot they reach in a scratch byte per slot, so
// no slot is followed twice: every walk ends after at most one step per
// slot, whatever the chains hold.
#include "region/region_check.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krel {
namespace {

// See FailRegionChecksForTesting.
std::atomic<bool> g_fail_checks{false};

// Scratch marks of a field slot.
constexpr uint8_t kReachedFromRecord = 1;
constexpr uint8_t kReachedFromSubscriber = 2;
// Reached during the walk in progress (one record, or one subscriber).
constexpr uint8_t kOnThisWalk = 4;

// Byte range of a subscriber slot's State, the one field a free slot may
// hold (2 or 4 after the server released it).
constexpr size_t kStateOffset = offsetof(KrelSubscriberStruct, State);
constexpr size_t kStateEnd = kStateOffset + sizeof(int16_t);

bool BitIsSet(const uint32_t* bitmap, uint32_t bit) {
  return (bitmap[bit / 32] >> (bit % 32) & 1u) != 0;
}

bool AllZero(const void* bytes, size_t length) {
  static constexpr uint8_t kZero[sizeof(KrelSubscriberStruct)] = {};
  static_assert(sizeof(KrelFieldStruct) <= sizeof kZero);
  return length <= sizeof kZero && std::memcmp(bytes, kZero, length) == 0;
}

class Checker {
 public:
  Checker(const RegionView& region, RegionCheckMode mode) : region_(region), mode_(mode) {}

  RegionCheckReport Run() {
    if (!region_.IsConsistent()) {
      Fail(RegionProblem::kHeader,
           "header: the limits or section offsets do not match the layout or the size");
      return report_;
    }
    try {
      if (g_fail_checks.load(std::memory_order_relaxed)) throw std::bad_alloc();
      marks_.assign(region_.FieldSlotCount(), 0);
      subscriber_stamp_.assign(region_.SubscriberSlotCount(), -1);
      chain_stamp_.assign(region_.SubscriberSlotCount(), -1);
      taken_.assign(region_.SubscriberSlotCount(), 0);
      CheckHeaderValues();
      (void)(CheckSubscriberSlots() && CheckFieldSlots() && CheckRecords() &&
             CheckSubscriberChains() && CheckEverySlotReached());
    } catch (const std::bad_alloc&) {
      Fail(RegionProblem::kNoMemory, "no memory for the check's scratch arrays");
    }
    return report_;
  }

 private:
  // Records a problem; true when the check may go on past it.
  bool Fail(RegionProblem kind, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const bool damage = !Tolerated(kind);
    try {
      if (report_.findings.size() < RegionCheckReport::kMaxFindings) {
        report_.findings.push_back(RegionFinding{kind, damage, text});
      } else {
        ++report_.findings_left_out;
      }
    } catch (const std::bad_alloc&) {
      ++report_.findings_left_out;
    }
    if (!damage) {
      if (report_.tolerated.empty()) report_.tolerated = text;
      return true;
    }
    if (report_.ok) {
      report_.ok = false;
      report_.kind = kind;
      report_.problem = text;
    }
    return !StopsTheCheck(kind);
  }

  bool Tolerated(RegionProblem kind) const {
    switch (mode_) {
      case RegionCheckMode::kStrict:
        return false;
      case RegionCheckMode::kSafeToWalk:
        return IsLeftover(kind);
      case RegionCheckMode::kLive:
        return kind == RegionProblem::kTakenByServer;
    }
    return false;
  }

  // Values only set-up writes, which later code trusts: damage, but no
  // walk of the check depends on them.
  void CheckHeaderValues() {
    const KrelSubscriptionHeader* h = region_.header();
    if (std::memchr(h->CachedLocation, '\0', sizeof h->CachedLocation) == nullptr) {
      Fail(RegionProblem::kHeader, "header: CachedLocation has no NUL in its %zu bytes",
           sizeof h->CachedLocation);
    }
    if (h->CachedFileSize < kMinCachedFileSize) {
      Fail(RegionProblem::kHeader, "header: CachedFileSize %u is below %u", h->CachedFileSize,
           kMinCachedFileSize);
    }
    // A hint is always below its slot count (0 when there are no slots):
    // a claim wraps it to 0, a release sets it to the released index.
    const auto hint_fits = [](int32_t hint, uint32_t count) {
      return hint >= 0 && (static_cast<uint32_t>(hint) < count || hint == 0);
    };
    if (!hint_fits(h->NextSubscriberIndex, region_.SubscriberSlotCount())) {
      Fail(RegionProblem::kHint, "header: NextSubscriberIndex %d is outside the %u slots",
           h->NextSubscriberIndex, region_.SubscriberSlotCount());
    }
    if (!hint_fits(h->NextFieldIndex, region_.FieldSlotCount())) {
      Fail(RegionProblem::kHint, "header: NextFieldIndex %d is outside the %u slots",
           h->NextFieldIndex, region_.FieldSlotCount());
    }
  }

  // Bits past the last of `count` slots are all set; `in_use` receives the
  // clear bits of real slots.
  bool CheckBitmap(const char* name, const uint32_t* bitmap, uint32_t count, uint32_t* in_use) {
    const uint32_t words = count / 32 + 1;
    *in_use = 0;
    for (uint32_t word = 0; word < count / 32; ++word) *in_use += __builtin_popcount(~bitmap[word]);
    for (uint32_t bit = count / 32 * 32; bit < words * 32; ++bit) {
      const bool free = BitIsSet(bitmap, bit);
      if (bit >= count && !free) {
        return Fail(RegionProblem::kBitmap, "%s bitmap: bit %u past the last slot is clear", name,
                    bit);
      }
      if (bit < count && !free) ++*in_use;
    }
    return true;
  }

  bool CheckSubscriberSlots() {
    const KrelSubscriptionHeader* h = region_.header();
    uint32_t in_use = 0;
    if (!CheckBitmap("subscriber", region_.SubscriberBitmap(), region_.SubscriberSlotCount(),
                     &in_use)) {
      return false;
    }
    if (static_cast<int64_t>(in_use) != h->TotalSubscribers &&
        !Fail(RegionProblem::kCounter, "TotalSubscribers is %d but %u subscriber slots are in use",
              h->TotalSubscribers, in_use)) {
      return false;
    }
    for (uint32_t i = 0; i < region_.SubscriberSlotCount(); ++i) {
      const KrelSubscriberStruct* slot = region_.SubscriberSlot(static_cast<int32_t>(i));
      const auto* bytes = reinterpret_cast<const uint8_t*>(slot);
      if (SubscriberInUse(static_cast<int32_t>(i))) {
        if (!CheckSubscriberInUse(i, slot)) return false;
        continue;
      }
      const bool zero = AllZero(bytes, kStateOffset) &&
                        AllZero(bytes + kStateEnd, sizeof(KrelSubscriberStruct) - kStateEnd);
      const bool free_state = slot->State == kSlotFree || slot->State == kSlotSweptByServer ||
                              slot->State == kSlotInvalidated;
      if ((!zero || !free_state) &&
          !Fail(RegionProblem::kFreeSlotNotZero, "free subscriber slot %u holds data", i)) {
        return false;
      }
    }
    return CheckNamesDistinct();
  }

  bool CheckSubscriberInUse(uint32_t i, const KrelSubscriberStruct* slot) {
    if (slot->State == kSlotSweptByServer || slot->State == kSlotInvalidated) {
      taken_[i] = 1;
      if (!Fail(RegionProblem::kTakenByServer,
                "subscriber slot %u is in use with State %d: the server is taking it away", i,
                slot->State)) {
        return false;
      }
    } else if (slot->State != kSlotActive &&
               !Fail(RegionProblem::kSubscriberState, "subscriber slot %u is in use with State %d",
                     i, slot->State)) {
      return false;
    }
    if (slot->ProcessId == 0 &&
        !Fail(RegionProblem::kSlotContent, "subscriber slot %u is in use with ProcessId 0", i)) {
      return false;
    }
    const bool names_end =
        std::memchr(slot->ExecutableName, '\0', sizeof slot->ExecutableName) != nullptr &&
        std::memchr(slot->SubscriberName, '\0', sizeof slot->SubscriberName) != nullptr;
    if (!names_end &&
        !Fail(RegionProblem::kSlotContent, "subscriber slot %u: a name has no NUL", i)) {
      return false;
    }
    if ((slot->IsCacheOn > 1 || slot->NeedToWakeUp > 1) &&
        !Fail(RegionProblem::kSlotContent,
              "subscriber slot %u: IsCacheOn %u, NeedToWakeUp %u (0 or 1 each)", i,
              slot->IsCacheOn, slot->NeedToWakeUp)) {
      return false;
    }
    if (names_end && slot->State == kSlotActive && slot->SubscriberName[0] != '\0') {
      std::string name(slot->SubscriberName);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      names_.emplace_back(std::move(name), i);
    }
    return true;
  }

  // Two active subscriptions of one name would make a reconnect by name
  // take either.
  bool CheckNamesDistinct() {
    std::sort(names_.begin(), names_.end());
    for (size_t k = 1; k < names_.size(); ++k) {
      if (names_[k].first == names_[k - 1].first &&
          !Fail(RegionProblem::kSlotContent,
                "subscriber slots %u and %u have the same SubscriberName \"%s\"",
                names_[k - 1].second, names_[k].second, names_[k].first.c_str())) {
        return false;
      }
    }
    return true;
  }

  bool CheckFieldSlots() {
    uint32_t in_use = 0;
    if (!CheckBitmap("field", region_.FieldBitmap(), region_.FieldSlotCount(), &in_use)) {
      return false;
    }
    const int32_t total = region_.header()->TotalRecordFieldPairs;
    if (static_cast<int64_t>(in_use) != total &&
        !Fail(RegionProblem::kCounter, "TotalRecordFieldPairs is %d but %u field slots are in use",
              total, in_use)) {
      return false;
    }
    for (uint32_t j = 0; j < region_.FieldSlotCount(); ++j) {
      const KrelFieldStruct* slot = region_.FieldSlot(static_cast<int32_t>(j));
      if (FieldInUse(j)) {
        if (IsTaken(slot->SubscriberIndex)) {
          taken_holders_[slot->RecordId].push_back(slot->SubscriberIndex);
        }
        continue;
      }
      if (!AllZero(slot, sizeof(KrelFieldStruct)) &&
          !Fail(RegionProblem::kFreeSlotNotZero, "free field slot %u holds data", j)) {
        return false;
      }
    }
    return true;
  }

  // Steps onto the slot `offset` names during a walk that marks `side`:
  // the slot's index, or -1 after reporting why it cannot be taken.
  int32_t Reach(BasedOffset offset, uint8_t side, const char* walk, int32_t owner) {
    const int32_t j = region_.FieldIndexOf(offset);
    if (j < 0) {
      Fail(RegionProblem::kBadOffset, "%s %d: offset %u is not the start of a field slot", walk,
           owner, offset);
      return -1;
    }
    if (!FieldInUse(static_cast<uint32_t>(j))) {
      Fail(RegionProblem::kFreeSlotLinked, "%s %d reaches field slot %d, which is free", walk,
           owner, j);
      return -1;
    }
    uint8_t& mark = marks_[static_cast<size_t>(j)];
    if ((mark & kOnThisWalk) != 0) {
      Fail(RegionProblem::kCycle, "%s %d comes back to field slot %d", walk, owner, j);
      return -1;
    }
    if ((mark & side) != 0) {
      Fail(RegionProblem::kTwoChains, "field slot %d is reached again from %s %d", j, walk, owner);
      return -1;
    }
    mark |= side | kOnThisWalk;
    this_walk_.push_back(j);
    return j;
  }

  void EndWalk() {
    for (int32_t j : this_walk_) marks_[static_cast<size_t>(j)] &= ~kOnThisWalk;
    this_walk_.clear();
  }

  bool CheckRecords() {
    return VisitRecordsInUse(region_, [&](int32_t r) { return CheckRecord(r); });
  }

  bool CheckRecord(int32_t r) {
    const KrelRecordStruct* entry = region_.Record(r);
    if (entry->FirstFieldEntry == 0) {
      if (entry->SubscriberCounter == 0) return true;
      const int32_t holders = CountTakenHolders(r);
      if (entry->SubscriberCounter == holders) return true;
      return Fail(RegionProblem::kCounter,
                  "record %d has no field slots on its list but SubscriberCounter %d (%d held)", r,
                  entry->SubscriberCounter, holders);
    }
    int32_t holders = 0;
    const bool sound = CheckRecordList(r, entry->FirstFieldEntry, &holders);
    EndWalk();
    if (!sound) return false;
    holders += CountTakenHolders(r);
    if (entry->SubscriberCounter != holders) {
      return Fail(RegionProblem::kCounter,
                  "record %d: SubscriberCounter %d, but %d subscribers hold pairs on it", r,
                  entry->SubscriberCounter, holders);
    }
    return true;
  }

  // One record's list and the same-field chains hanging from it; `holders`
  // receives the number of distinct subscribers found.
  bool CheckRecordList(int32_t r, BasedOffset first, int32_t* holders) {
    bool have_previous = false;
    int32_t previous_field = 0;
    for (BasedOffset at = first; at != 0;) {
      const int32_t h = Reach(at, kReachedFromRecord, "record", r);
      if (h < 0) return false;
      const KrelFieldStruct* head = region_.FieldSlot(h);
      if (head->RecordId != r) {
        return Fail(RegionProblem::kWrongMember,
                    "record %d's list holds field slot %d of record %d", r, h, head->RecordId);
      }
      if (have_previous && head->FieldId <= previous_field) {
        return Fail(RegionProblem::kOrder, "record %d's list: field %d (slot %d) follows field %d",
                    r, head->FieldId, h, previous_field);
      }
      have_previous = true;
      previous_field = head->FieldId;
      if (!CheckSameFieldChain(r, h, holders)) return false;
      at = head->NextPointer;
    }
    return true;
  }

  bool CheckSameFieldChain(int32_t r, int32_t h, int32_t* holders) {
    const KrelFieldStruct* head = region_.FieldSlot(h);
    for (int32_t j = h;;) {
      const KrelFieldStruct* member = region_.FieldSlot(j);
      if (j != h) {
        if (member->RecordId != r || member->FieldId != head->FieldId) {
          return Fail(RegionProblem::kWrongMember,
                      "same-field chain of slot %d (record %d, field %d) holds slot %d (record %d, "
                      "field %d)",
                      h, r, head->FieldId, j, member->RecordId, member->FieldId);
        }
        if (member->NextPointer != 0) {
          return Fail(RegionProblem::kWrongMember,
                      "slot %d of a same-field chain has a NextPointer", j);
        }
      }
      const int32_t s = member->SubscriberIndex;
      if (s < 0 || static_cast<uint32_t>(s) >= region_.SubscriberSlotCount()) {
        return Fail(RegionProblem::kWrongMember,
                    "field slot %d names subscriber %d, past the slots", j, s);
      }
      if (!SubscriberInUse(s)) {
        // Its owner went without it; it holds nothing for anyone.
        if (!Fail(RegionProblem::kOwnerGone,
                  "field slot %d names subscriber %d, whose slot is free", j, s)) {
          return false;
        }
      } else {
        int32_t& chain_stamp = chain_stamp_[static_cast<size_t>(s)];
        if (chain_stamp == h) {
          return Fail(RegionProblem::kWrongMember, "subscriber %d holds record %d field %d twice",
                      s, r, head->FieldId);
        }
        chain_stamp = h;
        int32_t& record_stamp = subscriber_stamp_[static_cast<size_t>(s)];
        if (record_stamp != r) {
          record_stamp = r;
          ++*holders;
        }
      }
      if (member->SamePointer == 0) return true;
      j = Reach(member->SamePointer, kReachedFromRecord, "record", r);
      if (j < 0) return false;
    }
  }

  bool CheckSubscriberChains() {
    const int32_t limit = static_cast<int32_t>(region_.header()->MaxRecordFieldPairs);
    for (uint32_t i = 0; i < region_.SubscriberSlotCount(); ++i) {
      const int32_t s = static_cast<int32_t>(i);
      if (!SubscriberInUse(s)) continue;
      const KrelSubscriberStruct* subscriber = region_.SubscriberSlot(s);
      int32_t count = 0;
      bool sound = true;
      for (BasedOffset at = subscriber->FirstFieldEntry; at != 0 && sound;) {
        const int32_t j = Reach(at, kReachedFromSubscriber, "subscriber", s);
        if (j < 0) {
          sound = false;
          break;
        }
        const KrelFieldStruct* slot = region_.FieldSlot(j);
        if (slot->SubscriberIndex != s) {
          sound = Fail(RegionProblem::kWrongMember,
                       "subscriber %d's chain holds field slot %d of subscriber %d", s, j,
                       slot->SubscriberIndex);
        }
        ++count;
        at = slot->SubNextPointer;
      }
      EndWalk();
      if (!sound) return false;
      // A tolerated counter problem must not end the walk of the other
      // subscribers' chains.
      if (subscriber->TotalRecordField != count &&
          !Fail(RegionProblem::kCounter,
                "subscriber %d: TotalRecordField %d, but its chain holds %d slots", s,
                subscriber->TotalRecordField, count)) {
        return false;
      }
      if (count > limit &&
          !Fail(RegionProblem::kCounter, "subscriber %d holds %d slots, more than %d", s, count,
                limit)) {
        return false;
      }
    }
    return true;
  }

  bool CheckEverySlotReached() {
    for (uint32_t j = 0; j < region_.FieldSlotCount(); ++j) {
      if (!FieldInUse(j)) continue;
      const uint8_t mark = marks_[j];
      if ((mark & kReachedFromRecord) == 0) {
        const int32_t owner = region_.FieldSlot(static_cast<int32_t>(j))->SubscriberIndex;
        if (IsTaken(owner)) {
          if (!Fail(RegionProblem::kTakenByServer,
                    "claimed field slot %u of subscriber %d, which the server is taking away, is "
                    "off its record's chains",
                    j, owner)) {
            return false;
          }
        } else if (!Fail(RegionProblem::kUnreachable,
                         "claimed field slot %u is in no record list or same-field chain", j)) {
          return false;
        }
      }
      if ((mark & kReachedFromSubscriber) == 0 &&
          !Fail(RegionProblem::kUnreachable, "claimed field slot %u is in no subscriber chain",
                j)) {
        return false;
      }
    }
    return true;
  }

  bool IsTaken(int32_t s) const {
    return s >= 0 && static_cast<size_t>(s) < taken_.size() && taken_[static_cast<size_t>(s)] != 0;
  }

  // The subscribers being taken away that still hold a pair of record r
  // but were not met on its list: the server lowers the record's count
  // when the last such pair leaves the subscriber's chain, so until then
  // each counts as a holder. Stamps them as counted for r.
  int32_t CountTakenHolders(int32_t r) {
    const auto found = taken_holders_.find(r);
    if (found == taken_holders_.end()) return 0;
    int32_t holders = 0;
    for (const int32_t s : found->second) {
      int32_t& stamp = subscriber_stamp_[static_cast<size_t>(s)];
      if (stamp == r) continue;
      stamp = r;
      ++holders;
    }
    return holders;
  }

  bool SubscriberInUse(int32_t s) const {
    return s >= 0 && static_cast<uint32_t>(s) < region_.SubscriberSlotCount() &&
           !BitIsSet(region_.SubscriberBitmap(), static_cast<uint32_t>(s));
  }
  bool FieldInUse(uint32_t j) const { return !BitIsSet(region_.FieldBitmap(), j); }

  // What a holder that died in the middle of a change may leave behind
  // without making a walk unsafe.
  static bool IsLeftover(RegionProblem kind) {
    return kind == RegionProblem::kCounter || kind == RegionProblem::kUnreachable ||
           kind == RegionProblem::kFreeSlotNotZero || kind == RegionProblem::kSubscriberState ||
           kind == RegionProblem::kOwnerGone || kind == RegionProblem::kTakenByServer ||
           kind == RegionProblem::kSlotContent;
  }

  // Problems past which a chain cannot be followed (or, for the header,
  // nothing can be found): the check ends there.
  static bool StopsTheCheck(RegionProblem kind) {
    switch (kind) {
      case RegionProblem::kCounter:
      case RegionProblem::kFreeSlotNotZero:
      case RegionProblem::kSubscriberState:
      case RegionProblem::kTakenByServer:
      case RegionProblem::kSlotContent:
      case RegionProblem::kOwnerGone:
      case RegionProblem::kUnreachable:
      case RegionProblem::kHint:
        return false;
      default:
        return true;
    }
  }

  const RegionView& region_;
  const RegionCheckMode mode_;
  RegionCheckReport report_;
  // Per field slot: kReachedFromRecord | kReachedFromSubscriber | kOnThisWalk.
  std::vector<uint8_t> marks_;
  // Slots marked kOnThisWalk, to clear when the walk ends.
  std::vector<int32_t> this_walk_;
  // Per subscriber: the last record on which it was counted as a holder.
  std::vector<int32_t> subscriber_stamp_;
  // Per subscriber: the head of the last same-field chain it was seen in.
  std::vector<int32_t> chain_stamp_;
  // Per subscriber: 1 when the server is taking its slot away.
  std::vector<uint8_t> taken_;
  // Per record: the subscribers being taken away that hold a claimed slot
  // of it (once per slot).
  std::unordered_map<int32_t, std::vector<int32_t>> taken_holders_;
  // The active subscriptions' names, lower case, with their slots.
  std::vector<std::pair<std::string, uint32_t>> names_;
};

}  // namespace

RegionCheckReport CheckRegion(const RegionView& region, RegionCheckMode mode) {
  Checker checker(region, mode);
  return checker.Run();
}

RegionCheckReport CheckRegionImage(const void* bytes, size_t size, RegionCheckMode mode) {
  if (bytes == nullptr) size = 0;
  // The region's structures are 4-byte aligned, as a mapping always is.
  constexpr size_t kAlignment = alignof(KrelSubscriptionHeader);
  if (reinterpret_cast<uintptr_t>(bytes) % kAlignment == 0) {
    return CheckRegion(RegionView(static_cast<uint8_t*>(const_cast<void*>(bytes)), size), mode);
  }
  std::vector<uint32_t> copy;
  try {
    copy.resize(size / sizeof(uint32_t) + 1);
  } catch (const std::bad_alloc&) {
    RegionCheckReport report;
    report.ok = false;
    report.kind = RegionProblem::kNoMemory;
    report.problem = "no memory for an aligned copy of the image";
    return report;
  }
  std::memcpy(copy.data(), bytes, size);
  return CheckRegion(RegionView(reinterpret_cast<uint8_t*>(copy.data()), size), mode);
}

std::string DescribeReport(const RegionCheckReport& report) {
  if (report.findings.empty() && report.ok) return "clean\n";
  std::string text;
  for (const RegionFinding& finding : report.findings) {
    text += finding.damage ? "damage: " : "noted: ";
    text += finding.text;
    text += '\n';
  }
  // A problem found before any finding was kept (no memory).
  if (report.findings.empty()) text += "damage: " + report.problem + "\n";
  if (report.findings_left_out != 0) {
    text += "... and " + std::to_string(report.findings_left_out) + " more\n";
  }
  return text;
}

void FailRegionChecksForTesting(bool fail) {
  g_fail_checks.store(fail, std::memory_order_relaxed);
}

}  // namespace krel
