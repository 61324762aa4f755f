/*
 * Works out how many bytes a region needs for given limits and whether 32-bit offsets can reach
 * all of it. The fit check and its message start from the same byte count: the check adds the
 * segment's pages to it, the message shows it in powers of 1000.
 */
#include "logic/region_size.h"

#include <cstdio>

#include "logic/number_text.h"

namespace krelsub {
namespace {

constexpr uint64_t kHeaderBytes = 336;
constexpr uint64_t kRecordTableBytes = uint64_t{2'097'152} * 8;
constexpr uint64_t kSubscriberSlotBytes = 216;
constexpr uint64_t kFieldSlotBytes = 28;

}  // namespace

uint64_t RegionBytes(uint32_t subscribers, uint32_t pairs) {
  const uint64_t s = subscribers;
  const uint64_t slots = s * pairs;
  // For 32 subscribers of 4,096 pairs: 336 + 16,777,216 + 8 + 6,912 + 16,388 + 3,670,016 =
  // 20,470,876 bytes.
  return kHeaderBytes + kRecordTableBytes + 4 * (s / 32 + 1) + kSubscriberSlotBytes * s +
         4 * (slots / 32 + 1) + kFieldSlotBytes * slots;
}

bool RegionAddressable(uint32_t subscribers, uint32_t pairs, uint32_t page_size) {
  // With 4,096-byte pages, 20,470,876 bytes hold 4,997 whole pages, and 2 more make 4,999, or
  // 20,475,904 bytes. page_size must not be 0.
  const uint64_t pages = RegionBytes(subscribers, pairs) / page_size + 2;
  return pages * page_size <= UINT32_MAX;
}

std::string ByteSize(uint64_t bytes) {
  const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1000;
    ++unit;
  }
  if (unit == 0) return Grouped(bytes) + " bytes";
  char text[32];
  // Decimals shrink as the value grows: 4,294,967,296 becomes 4.29 GB and 20,470,876 becomes 20.5
  // MB.
  std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s",
                value, units[unit]);
  return text;
}

std::string RegionFitProblem(uint32_t subscribers, uint32_t pairs, uint32_t page_size) {
  const uint64_t bytes = RegionBytes(subscribers, pairs);
  const std::string what = "a region for " + Grouped(subscribers) + " subscribers of " +
                           Grouped(pairs) + " pairs would take " + ByteSize(bytes);
  if (!RegionAddressable(subscribers, pairs, page_size)) {
    return what + ", more than the 4.29 GB (4 GiB) that its 32-bit offsets reach";
  }
  return {};
}

}  // namespace krelsub
