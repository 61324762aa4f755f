// What `krelsub info` prints: the region's statistics record as text for a
// person or as one JSON object for a program.
#pragma once

#include <string>

#include "KrelSubAPI.h"

namespace krelsub {

// Several lines, each a label and its value, the last ending in '\n'.
// Counts are grouped ("20,475,904"); the cache folder is quoted as in the
// JSON form, so that no byte of it can break a line.
std::string RegionInfoText(const tagKrelSubscriptionInfoV2& info);
// One line: a JSON object whose keys are the record's field names, in the
// record's order, numbers as plain decimals, then '\n'.
std::string RegionInfoJson(const tagKrelSubscriptionInfoV2& info);

}  // namespace krelsub
