// Section offsets of the region and checked pointers into it.
#include "region/region_geometry.h"

namespace krel {

RegionGeometry ComputeRegionGeometry(uint32_t max_subscribers, uint32_t max_record_field_pairs) {
  const uint64_t s = max_subscribers;
  const uint64_t slots = s * max_record_field_pairs;
  RegionGeometry g;
  g.subscriber_bitmap = uint64_t{kHeaderSize} + kRecordTableSize;
  g.subscriber_slots = g.subscriber_bitmap + 4 * (s / 32 + 1);
  g.field_bitmap = g.subscriber_slots + sizeof(KrelSubscriberStruct) * s;
  g.field_slots = g.field_bitmap + 4 * (slots / 32 + 1);
  g.field_slot_count = slots;
  g.total_size = g.field_slots + sizeof(KrelFieldStruct) * slots;
  return g;
}

uint32_t ComputeRegionSize32(uint32_t s, uint32_t p) {
  // The order of terms the header's TotalReservedMem has always used; the
  // constant is the header, the record table and one extra word per bitmap.
  return 28u * s * p + 216u * s + 4u * (s * p / 32u) + 4u * (s / 32u) + 16777560u;
}

bool RegionSizeFits(uint32_t s, uint32_t p, uint32_t page_size) {
  const uint64_t size = ComputeRegionGeometry(s, p).total_size;
  const uint64_t rounded = (size / page_size + 2) * page_size;
  return rounded <= UINT32_MAX;
}

bool RegionView::IsConsistent() const {
  if (base_ == nullptr || mapped_size_ < kHeaderSize) return false;
  const KrelSubscriptionHeader* h = header();
  if (h->Version != kRegionVersion || h->RecordArrayPointer != kHeaderSize) return false;
  const RegionGeometry g = ComputeRegionGeometry(h->MaxSubscribers, h->MaxRecordFieldPairs);
  if (g.total_size > UINT32_MAX || g.total_size > mapped_size_) return false;
  if (h->TotalReservedMem != g.total_size) return false;
  return h->SubscriberBitsMapPtr == g.subscriber_bitmap &&
         h->SubscriberListPointer == g.subscriber_slots &&
         h->FieldBitsMapPointer == g.field_bitmap && h->FieldListPointer == g.field_slots;
}

}  // namespace krel
