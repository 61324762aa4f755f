// Set-up's layout of a new region.
#include "region/region_init.h"

#include <atomic>
#include <cstring>

#include "platform/env.h"
#include "region/region_geometry.h"

namespace krel {
namespace {

// Fills in the header of a zero-filled region, opens both slot bitmaps, and publishes the result
// through Version, which LoadRegionVersion reads back. Whatever LayOutRegion does not assign, such
// as TotalSubscribers and the record table, keeps the zeros it came with. The cache folder comes
// from the settings or is built by DefaultCacheFolder.
constexpr char kCacheFolderSuffix[] = "/Subscriptions/Cache";
// Room for the folder variable's value; longer values are refused.
constexpr size_t kFolderVariableBufferSize = 1024;

}  // namespace

void LayOutRegion(uint8_t* base, const RegionSettings& s) {
  auto* h = reinterpret_cast<KrelSubscriptionHeader*>(base);
  h->MaxSubscribers = s.max_subscribers;
  h->MaxRecordFieldPairs = s.max_record_field_pairs;
  h->TotalReservedMem = s.total_reserved_mem;
  h->Timeout = s.timeout;
  // Only the lower bound is applied here: 500 becomes 1024, while larger values pass unchanged.
  h->CachedFileSize =
      s.cached_file_size >= kMinCachedFileSize ? s.cached_file_size : kMinCachedFileSize;
  if (s.cached_location != nullptr && s.cached_location[0] != '\0' &&
      std::strlen(s.cached_location) < kCachedLocationSize) {
    std::strcpy(h->CachedLocation, s.cached_location);
  } else {
    DefaultCacheFolder(h->CachedLocation);
  }
  h->StopQueuingFileSize = s.stop_queuing_file_size;
  h->RecordArrayPointer = kHeaderSize;

  const RegionGeometry g = ComputeRegionGeometry(s.max_subscribers, s.max_record_field_pairs);
  h->NextSubscriberIndex = 0;
  h->SubscriberBitsMapPtr = static_cast<BasedOffset>(g.subscriber_bitmap);
  h->SubscriberListPointer = static_cast<BasedOffset>(g.subscriber_slots);
  h->NextFieldIndex = 0;
  h->FieldBitsMapPointer = static_cast<BasedOffset>(g.field_bitmap);
  h->FieldListPointer = static_cast<BasedOffset>(g.field_slots);

  // Every bit of both bitmaps, the extra bits of their last words included.
  std::memset(base + g.subscriber_bitmap, 0xFF, g.subscriber_slots - g.subscriber_bitmap);
  // The distance between the two sections is the bitmap's whole size: 400 field slots give 400/32
  // + 1 = 13 words, 52 bytes.
  std::memset(base + g.field_bitmap, 0xFF, g.field_slots - g.field_bitmap);

  std::atomic_ref<int32_t>(h->Version).store(kRegionVersion, std::memory_order_release);
}

int32_t LoadRegionVersion(const uint8_t* base) {
  // The const_cast is there because atomic_ref takes a non-const int32_t; the region is only read.
  auto* h = reinterpret_cast<KrelSubscriptionHeader*>(const_cast<uint8_t*>(base));
  return std::atomic_ref<int32_t>(h->Version).load(std::memory_order_acquire);
}

bool DefaultCacheFolder(char* dst) {
  // Emptied first so that both failure returns leave a terminated string.
  dst[0] = '\0';
  char folder[kFolderVariableBufferSize];
  if (platform::CopyConfigVariable(platform::kGroupFolderVariable, folder, sizeof folder) ==
      platform::ConfigCopy::kTooLong) {
    return false;
  }
  const size_t folder_length = std::strlen(folder);
  // The suffix's sizeof is 21, terminator included, so a folder of 239 characters just fits and
  // 240 is refused.
  if (folder_length + sizeof kCacheFolderSuffix > kCachedLocationSize) return false;
  std::memcpy(dst, folder, folder_length);
  std::memcpy(dst + folder_length, kCacheFolderSuffix, sizeof kCacheFolderSuffix);
  return true;
}

}  // namespace krel
