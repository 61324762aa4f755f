// The region dump's sections, copied out slice by slice under the hold and
// printed after each hold is given back (region_dump.h).
#include "diag/region_dump.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "diag/region_dump_lines.h"

namespace krel {
namespace {

// How much one hold copies at most. Each slice reads well under a
// megabyte, so a hold lasts tens of microseconds: the record table's
// slice is 512 KiB, mostly zero and skipped eight entries at a time.
constexpr uint32_t kRecordsPerHold = 65536;
constexpr uint32_t kSubscribersPerHold = 256;
constexpr uint32_t kFieldsPerHold = 8192;
// A multiple of 8, so that no row of the field bitmap spans two slices
// (the view of slots in use decides on whole rows).
constexpr uint32_t kBitmapWordsPerHold = 16384;
static_assert(kRecordsPerHold % 8 == 0 && kRecordTableEntries % kRecordsPerHold == 0);
static_assert(kBitmapWordsPerHold % 8 == 0);

// A bitmap word whose slots are all free (extra bits past the last slot are
// always set).
constexpr uint32_t kAllFree = 0xFFFFFFFFu;

class Dumper {
 public:
  Dumper(const RegionView& region, DumpHold& hold, DumpView view, std::FILE* out)
      : region_(region), hold_(hold), view_(view), out_(out) {}

  ResultCode Run() {
    if (const ResultCode taken = hold_.Take(); taken != kOk) return taken;
    if (region_.mapped_size() < kHeaderSize) {
      hold_.Give();
      std::fprintf(out_, "Dump stopped: %llu bytes are mapped, fewer than the header's %u\n",
                   static_cast<unsigned long long>(region_.mapped_size()), kHeaderSize);
      return kOk;
    }
    std::memcpy(&header_, region_.header(), sizeof header_);
    hold_.Give();

    dump::PrintLongSeparator(out_);
    dump::PrintHeader(out_, header_);
    dump::PrintLongSeparator(out_);
    // The copy is what is checked, and what places every section from here
    // on: a writer that ignores the mutex may change the header at any
    // moment, so nothing is placed by reading it again.
    char why[200];
    if (dump::DescribeHeaderDamage(header_, region_.mapped_size(), why, sizeof why)) {
      std::fprintf(out_, "Dump stopped: the header does not describe the region: %s\n", why);
      return kOk;
    }
    for (auto section : {&Dumper::Records, &Dumper::SubscriberBitmap, &Dumper::Subscribers,
                         &Dumper::FieldBitmap, &Dumper::Fields}) {
      if (!(this->*section)()) break;
    }
    return result_;
  }

 private:
  // Takes the hold for the next slice. False, after saying so, when the
  // dump must end: the hold failed (its code becomes the result), or the
  // header no longer describes the region the dump began with, whose
  // section offsets every later slice relies on.
  bool TakeSlice() {
    if (const ResultCode taken = hold_.Take(); taken != kOk) {
      result_ = taken;
      std::fprintf(out_, "Dump cut short: the region mutex could not be taken (%d)\n", taken);
      return false;
    }
    const KrelSubscriptionHeader* live = region_.header();
    if (!region_.IsConsistent() || live->MaxSubscribers != header_.MaxSubscribers ||
        live->MaxRecordFieldPairs != header_.MaxRecordFieldPairs) {
      KrelSubscriptionHeader changed;
      std::memcpy(&changed, live, sizeof changed);
      hold_.Give();
      char why[200];
      if (!dump::DescribeHeaderDamage(changed, region_.mapped_size(), why, sizeof why)) {
        std::snprintf(why, sizeof why, "its limits are now %u and %u", changed.MaxSubscribers,
                      changed.MaxRecordFieldPairs);
      }
      std::fprintf(out_, "Dump cut short: the header changed during the dump: %s\n", why);
      return false;
    }
    return true;
  }

  // The field slot a based offset names, by the checked header.
  dump::Link LinkOf(BasedOffset offset) const {
    int32_t slot = -1;
    if (offset >= header_.FieldListPointer) {
      const uint32_t distance = offset - header_.FieldListPointer;
      if (distance % sizeof(KrelFieldStruct) == 0 &&
          distance / sizeof(KrelFieldStruct) < FieldSlotCount()) {
        slot = static_cast<int32_t>(distance / sizeof(KrelFieldStruct));
      }
    }
    return dump::Link{offset, offset == 0 ? -1 : slot};
  }

  // Places in the region by the checked header (REQUIRES: a valid index;
  // the sections lie within the mapping, as the check of the copy found).
  uint32_t FieldSlotCount() const { return header_.MaxSubscribers * header_.MaxRecordFieldPairs; }
  const uint8_t* At(uint32_t offset) const { return region_.base() + offset; }
  const KrelSubscriberStruct* SubscriberSlot(uint32_t index) const {
    return reinterpret_cast<const KrelSubscriberStruct*>(At(header_.SubscriberListPointer)) + index;
  }
  const KrelFieldStruct* FieldSlot(uint32_t index) const {
    return reinterpret_cast<const KrelFieldStruct*>(At(header_.FieldListPointer)) + index;
  }

  bool Records() {
    dump::PrintSectionTitle(out_, "Records Section: Begin=%d, End=%d, Size=%d\n\n",
                            header_.RecordArrayPointer, header_.SubscriberBitsMapPtr - 1);
    std::vector<dump::RecordCopy> copies;
    for (uint32_t first = 0; first < kRecordTableEntries; first += kRecordsPerHold) {
      if (!TakeSlice()) return false;
      copies.clear();
      VisitRecordsInUseIn(region_, first, first + kRecordsPerHold, [&](int32_t id) {
        const KrelRecordStruct* entry = region_.Record(id);
        if (entry->FirstFieldEntry != 0) {
          copies.push_back({id, entry->SubscriberCounter, LinkOf(entry->FirstFieldEntry)});
        }
        return true;
      });
      hold_.Give();
      for (const dump::RecordCopy& record : copies) dump::PrintRecord(out_, record);
    }
    dump::PrintShortSeparator(out_);
    return true;
  }

  // Copies `count` words from word `first` of the bitmap at `bitmap` under
  // the hold.
  bool CopyWords(uint32_t bitmap, uint32_t first, uint32_t count, std::vector<uint32_t>* words) {
    if (!TakeSlice()) return false;
    words->resize(count);
    std::memcpy(words->data(), At(bitmap) + sizeof(uint32_t) * first, sizeof(uint32_t) * count);
    hold_.Give();
    return true;
  }

  bool SubscriberBitmap() {
    dump::PrintSectionTitle(out_, "Subscriber BitMap Section: Begin=%d, End=%d, Size=%d\n\n",
                            header_.SubscriberBitsMapPtr, header_.SubscriberListPointer - 1);
    const uint32_t total = (header_.SubscriberListPointer - header_.SubscriberBitsMapPtr) / 4;
    uint32_t left_out = 0;
    std::vector<uint32_t> words;
    for (uint32_t first = 0; first < total; first += kBitmapWordsPerHold) {
      const uint32_t count = std::min(kBitmapWordsPerHold, total - first);
      if (!CopyWords(header_.SubscriberBitsMapPtr, first, count, &words)) return false;
      for (uint32_t i = 0; i < count; ++i) {
        if (view_ == DumpView::kInUse && words[i] == kAllFree) {
          ++left_out;
        } else {
          dump::PrintSubscriberBitmapWord(out_, first + i, words[i]);
        }
      }
    }
    if (view_ == DumpView::kInUse) {
      std::fprintf(out_, "Entries not shown, every slot free: %u\n", left_out);
    }
    dump::PrintShortSeparator(out_);
    return true;
  }

  bool Subscribers() {
    dump::PrintSectionTitle(out_, "Subscriber Section: Begin=%d, End=%d, Size=%d\n\n",
                            header_.SubscriberListPointer, header_.FieldBitsMapPointer - 1);
    std::vector<dump::SubscriberCopy> copies;
    for (uint32_t first = 0; first < header_.MaxSubscribers; first += kSubscribersPerHold) {
      const uint32_t end = first + std::min(kSubscribersPerHold, header_.MaxSubscribers - first);
      if (!TakeSlice()) return false;
      copies.clear();
      for (uint32_t i = first; i < end; ++i) {
        const KrelSubscriberStruct* slot = SubscriberSlot(i);
        if (slot->ProcessId == 0) continue;
        dump::SubscriberCopy& copy = copies.emplace_back();
        copy.index = static_cast<int32_t>(i);
        std::memcpy(&copy.slot, slot, sizeof copy.slot);
        copy.first_field = LinkOf(copy.slot.FirstFieldEntry);
      }
      hold_.Give();
      for (const dump::SubscriberCopy& subscriber : copies) {
        dump::PrintSubscriber(out_, subscriber);
      }
    }
    dump::PrintShortSeparator(out_);
    return true;
  }

  bool FieldBitmap() {
    dump::PrintSectionTitle(out_, "Field BitMap Section: Begin=%d, End=%d, Size=%d\n\n",
                            header_.FieldBitsMapPointer, header_.FieldListPointer - 1);
    const uint32_t total = (header_.FieldListPointer - header_.FieldBitsMapPointer) / 4;
    uint32_t rows_left_out = 0;
    std::vector<uint32_t> words;
    for (uint32_t first = 0; first < total; first += kBitmapWordsPerHold) {
      const uint32_t count = std::min(kBitmapWordsPerHold, total - first);
      if (!CopyWords(header_.FieldBitsMapPointer, first, count, &words)) return false;
      for (uint32_t row = 0; row < count; row += 8) {
        const uint32_t row_end = std::min(row + 8, count);
        if (view_ == DumpView::kInUse &&
            std::all_of(words.begin() + row, words.begin() + row_end,
                        [](uint32_t w) { return w == kAllFree; })) {
          ++rows_left_out;
          continue;
        }
        for (uint32_t i = row; i < row_end; ++i) {
          dump::PrintFieldBitmapWord(out_, first + i, words[i]);
        }
      }
    }
    std::fputs("\n", out_);
    if (view_ == DumpView::kInUse) {
      std::fprintf(out_, "Rows not shown, every slot free: %u\n", rows_left_out);
    }
    dump::PrintShortSeparator(out_);
    return true;
  }

  bool Fields() {
    const uint32_t slots = FieldSlotCount();
    const uint32_t bytes = slots * static_cast<uint32_t>(sizeof(KrelFieldStruct));
    dump::PrintSectionTitle(out_, "Field Section: Begin=%d, End=%d, Size=%d\n\n",
                            header_.FieldListPointer, header_.FieldListPointer + bytes - 1);
    std::vector<dump::FieldCopy> copies;
    for (uint32_t first = 0; first < slots; first += kFieldsPerHold) {
      const uint32_t end = first + std::min(kFieldsPerHold, slots - first);
      if (!TakeSlice()) return false;
      copies.clear();
      for (uint32_t i = first; i < end; ++i) {
        const KrelFieldStruct* slot = FieldSlot(i);
        if (slot->RecordId == 0 && slot->FieldId == 0) continue;
        dump::FieldCopy& copy = copies.emplace_back();
        copy.index = static_cast<int32_t>(i);
        std::memcpy(&copy.slot, slot, sizeof copy.slot);
        copy.next = LinkOf(copy.slot.NextPointer);
        copy.same = LinkOf(copy.slot.SamePointer);
        copy.sub_next = LinkOf(copy.slot.SubNextPointer);
      }
      hold_.Give();
      for (const dump::FieldCopy& field : copies) dump::PrintField(out_, field);
    }
    return true;
  }

  const RegionView& region_;
  DumpHold& hold_;
  const DumpView view_;
  std::FILE* const out_;
  // The header as the first hold found it: the layout every slice uses.
  KrelSubscriptionHeader header_{};
  ResultCode result_ = kOk;
};

}  // namespace

ResultCode WriteRegionDump(const RegionView& region, DumpHold& hold, DumpView view,
                           std::FILE* out) {
  const ResultCode result = Dumper(region, hold, view, out).Run();
  std::fflush(out);
  return result;
}

}  // namespace krel
