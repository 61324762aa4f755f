// "RECORD:FIELD" arguments of the tool's commands.
#pragma once

#include <optional>
#include <string_view>

#include "logic/demo_plan.h"

namespace krelsub {

// Both parts decimal 32-bit signed numbers, nothing else around them.
std::optional<demo::Pair> ParsePairText(std::string_view text);

}  // namespace krelsub
