/*
 * Turns one statistics record into either an aligned listing for a person or a single JSON object.
 * Both forms read the record's fields directly and pass the cache folder through the same bounded
 * read and JSON quoting, so they show the same folder text.
 */
#include "logic/region_info_text.h"

#include <cstring>
#include <string_view>

#include "logic/json_text.h"
#include "logic/number_text.h"

namespace krelsub {
namespace {

// The folder text up to its terminator, never past the field: the record
// comes from shared memory that another process may have spoiled.
std::string_view CachedLocationOf(const tagKrelSubscriptionInfoV2& info) {
  // With no terminator in the field, strnlen stops at its size and the view covers all of it. The
  // view points into info, so it must not outlive the record.
  return std::string_view(info.CachedLocation,
                          strnlen(info.CachedLocation, sizeof info.CachedLocation));
}

std::string Line(const char* label, const std::string& value) {
  std::string line = "  ";
  line += label;
  // Values start in a common column: "cache folder" has 12 characters and gets 6 spaces. A label
  // may have at most 18, since the unsigned subtraction would otherwise wrap to a huge count.
  line.append(18 - std::strlen(label), ' ');
  return line + value + "\n";
}

}  // namespace

// MaxSubscribers is widened before the multiplication, so 100,000 x 100,000 gives 10,000,000,000
// slots instead of wrapping at 32 bits.
std::string RegionInfoText(const tagKrelSubscriptionInfoV2& info) {
  // The region has MaxSubscribers x MaxRecordFieldPairs field slots.
  const uint64_t field_slots = uint64_t{info.MaxSubscribers} * info.MaxRecordFieldPairs;
  std::string text = "subscription region\n";
  text += Line("subscribers", Grouped(info.TotalSubscribers) + " in use of " +
                                  Grouped(info.MaxSubscribers));
  text += Line("pairs", Grouped(info.TotalRecordFieldPairs) + " in use of " +
                            Grouped(field_slots) + ", at most " +
                            Grouped(info.MaxRecordFieldPairs) + " per subscriber");
  text += Line("region size", Grouped(info.TotalReservedMem) + " bytes");
  text += Line("default time-out", Grouped(info.Timeout) + " minutes");
  text += Line("cache file size", Grouped(info.CachedFileSize) + " KiB per queue");
  text += Line("cache folder", JsonQuoted(CachedLocationOf(info)));
  text += Line("queuing stops at", Grouped(info.StopQueuingFileSize) + " KiB per queue");
  return text;
}

std::string RegionInfoJson(const tagKrelSubscriptionInfoV2& info) {
  const auto number = [](const char* key, uint32_t value) {
    return std::string("\"") + key + "\":" + std::to_string(value);
  };
  return "{" + number("TotalSubscribers", info.TotalSubscribers) + "," +
         number("MaxSubscribers", info.MaxSubscribers) + "," +
         number("TotalRecordFieldPairs", info.TotalRecordFieldPairs) + "," +
         number("MaxRecordFieldPairs", info.MaxRecordFieldPairs) + "," +
         number("TotalReservedMem", info.TotalReservedMem) + "," +
         number("Timeout", info.Timeout) + "," +
         number("CachedFileSize", info.CachedFileSize) + "," +
         "\"CachedLocation\":" + JsonQuoted(CachedLocationOf(info)) + "," +
         number("StopQueuingFileSize", info.StopQueuingFileSize) + "}\n";
}

}  // namespace krelsub
