// Numbers in the tool's arguments and output.
#pragma once

#include <cstdint>
#include <string>

namespace krelsub {

// Parses a decimal unsigned 32-bit number; false for anything else (a sign,
// spaces, an empty text, a value past 4,294,967,295).
bool ParseUnsigned(const char* text, uint32_t* value);
// A number with thousands separators: 1234567 -> "1,234,567".
std::string Grouped(uint64_t value);

}  // namespace krelsub
