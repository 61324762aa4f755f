// Numbers in the tool's arguments and output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krelsub {

// Parses a decimal unsigned 32-bit number; false for anything else (a sign,
// spaces, an empty text, a value past 4,294,967,295).
bool ParseUnsigned(const char* text, uint32_t* value);
// The whole text as a signed 32-bit decimal number ("-5", "42"); nothing for
// an empty text, anything after the digits, or a value out of range.
std::optional<int32_t> ParseInt32(std::string_view text);
// A number with thousands separators: 1234567 -> "1,234,567".
std::string Grouped(uint64_t value);

}  // namespace krelsub
