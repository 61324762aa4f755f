// Where each section of the region lies for given limits, and the checked
// turning of indices and based offsets into pointers.
//
// Nothing else adds offsets to the region's base by hand: every pointer to
// a record entry, a slot or a bitmap comes from RegionView, which checks the
// index or offset against the region's limits and its mapped size first.
// The region may be any block of memory (a mapped segment or, in tests, a
// plain buffer).
#pragma once

#include <cstdint>
#include <cstring>

#include "region/region_layout.h"

namespace krel {

// Section offsets for limits S and P, computed in 64 bits so that limits
// whose region does not fit in 32 bits can be recognised.
struct RegionGeometry {
  uint64_t subscriber_bitmap;  // SubscriberBitsMapPtr
  uint64_t subscriber_slots;   // SubscriberListPointer
  uint64_t field_bitmap;       // FieldBitsMapPointer
  uint64_t field_slots;        // FieldListPointer
  uint64_t field_slot_count;   // S x P
  uint64_t total_size;         // the region's size in bytes
};

RegionGeometry ComputeRegionGeometry(uint32_t max_subscribers, uint32_t max_record_field_pairs);

// The region size in the 32-bit arithmetic the header stores (it wraps for
// limits whose size does not fit; see RegionSizeFits).
uint32_t ComputeRegionSize32(uint32_t max_subscribers, uint32_t max_record_field_pairs);

// True when the region for these limits, rounded up to whole pages plus the
// two pages of slack the segment adds, fits in 32 bits.
bool RegionSizeFits(uint32_t max_subscribers, uint32_t max_record_field_pairs, uint32_t page_size);

// A region mapped at `base` with `mapped_size` bytes readable.
class RegionView {
 public:
  RegionView(uint8_t* base, uint64_t mapped_size) : base_(base), mapped_size_(mapped_size) {}

  // True when the header's limits and section pointers are those set-up
  // writes for its limits, and the whole region lies inside the mapping.
  // A region that fails this is never walked.
  bool IsConsistent() const;

  KrelSubscriptionHeader* header() const {
    return reinterpret_cast<KrelSubscriptionHeader*>(base_);
  }
  uint8_t* base() const { return base_; }
  // Bytes readable from base(): the header's own fields are only read when
  // this is at least kHeaderSize.
  uint64_t mapped_size() const { return mapped_size_; }

  // REQUIRES: IsConsistent(). Each returns nullptr for an index outside the
  // region's limits.
  KrelRecordStruct* Record(int32_t record_id) const;
  KrelSubscriberStruct* SubscriberSlot(int32_t index) const;
  KrelFieldStruct* FieldSlot(int32_t index) const;
  uint32_t* SubscriberBitmap() const;
  uint32_t* FieldBitmap() const;
  uint32_t SubscriberSlotCount() const { return header()->MaxSubscribers; }
  uint32_t FieldSlotCount() const {
    return header()->MaxSubscribers * header()->MaxRecordFieldPairs;
  }

  // A field slot named by a based offset: nullptr for 0, and for an offset
  // that is not the start of a field slot.
  KrelFieldStruct* FieldAt(BasedOffset offset) const;
  // The based offset of field slot `index` (REQUIRES: a valid index).
  BasedOffset FieldOffset(int32_t index) const;
  // The index of a field slot named by a valid based offset, else -1.
  int32_t FieldIndexOf(BasedOffset offset) const;

 private:
  uint8_t* base_;
  uint64_t mapped_size_;
};

// Calls visit(record_id) for every record table entry of ids first to
// end - 1 whose FirstFieldEntry or SubscriberCounter is not 0, in ascending
// id order, until visit returns false; returns false then, else true. Most
// of the 16 MiB table is unused, so it is read eight entries at a time,
// with each entry's reserved bytes masked off, not looked at.
// REQUIRES: region.IsConsistent(); first and end multiples of 8, first <=
// end <= kRecordTableEntries.
template <typename Visit>
bool VisitRecordsInUseIn(const RegionView& region, uint32_t first, uint32_t end, Visit visit) {
  const auto* raw = reinterpret_cast<const uint8_t*>(region.Record(0));
  constexpr uint64_t kCheckedBytes = 0x0000FFFFFFFFFFFFull;
  constexpr uint32_t kBlock = 8;
  static_assert(kRecordTableEntries % kBlock == 0);
  static_assert(sizeof(KrelRecordStruct) == sizeof(uint64_t));
  for (uint32_t block = first; block < end; block += kBlock) {
    uint64_t any = 0;
    for (uint32_t i = 0; i < kBlock; ++i) {
      uint64_t entry;
      std::memcpy(&entry, raw + sizeof(KrelRecordStruct) * (block + i), sizeof entry);
      any |= entry;
    }
    if ((any & kCheckedBytes) == 0) continue;
    for (uint32_t r = block; r < block + kBlock; ++r) {
      const KrelRecordStruct* entry = region.Record(static_cast<int32_t>(r));
      if (entry->FirstFieldEntry == 0 && entry->SubscriberCounter == 0) continue;
      if (!visit(static_cast<int32_t>(r))) return false;
    }
  }
  return true;
}

// The same over the whole record table.
template <typename Visit>
bool VisitRecordsInUse(const RegionView& region, Visit visit) {
  return VisitRecordsInUseIn(region, 0, kRecordTableEntries, visit);
}

// The checked turnings, inline: every walk of a chain makes one per step.

inline KrelRecordStruct* RegionView::Record(int32_t record_id) const {
  if (record_id < 0 || static_cast<uint32_t>(record_id) >= kRecordTableEntries) return nullptr;
  return reinterpret_cast<KrelRecordStruct*>(base_ + kHeaderSize) + record_id;
}

inline KrelSubscriberStruct* RegionView::SubscriberSlot(int32_t index) const {
  if (index < 0 || static_cast<uint32_t>(index) >= SubscriberSlotCount()) return nullptr;
  return reinterpret_cast<KrelSubscriberStruct*>(base_ + header()->SubscriberListPointer) + index;
}

inline KrelFieldStruct* RegionView::FieldSlot(int32_t index) const {
  if (index < 0 || static_cast<uint32_t>(index) >= FieldSlotCount()) return nullptr;
  return reinterpret_cast<KrelFieldStruct*>(base_ + header()->FieldListPointer) + index;
}

inline uint32_t* RegionView::SubscriberBitmap() const {
  return reinterpret_cast<uint32_t*>(base_ + header()->SubscriberBitsMapPtr);
}

inline uint32_t* RegionView::FieldBitmap() const {
  return reinterpret_cast<uint32_t*>(base_ + header()->FieldBitsMapPointer);
}

inline int32_t RegionView::FieldIndexOf(BasedOffset offset) const {
  const uint32_t first = header()->FieldListPointer;
  if (offset < first) return -1;
  const uint32_t distance = offset - first;
  if (distance % sizeof(KrelFieldStruct) != 0) return -1;
  const uint32_t index = distance / sizeof(KrelFieldStruct);
  if (index >= FieldSlotCount()) return -1;
  return static_cast<int32_t>(index);
}

inline KrelFieldStruct* RegionView::FieldAt(BasedOffset offset) const {
  if (offset == 0) return nullptr;
  const int32_t index = FieldIndexOf(offset);
  return index < 0 ? nullptr : FieldSlot(index);
}

inline BasedOffset RegionView::FieldOffset(int32_t index) const {
  return header()->FieldListPointer + static_cast<uint32_t>(index) * sizeof(KrelFieldStruct);
}

}  // namespace krel
