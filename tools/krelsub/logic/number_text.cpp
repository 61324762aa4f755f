/*
 * Turns text into numbers only when the whole text is one, and writes numbers with separators.
 */
#include "logic/number_text.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace krelsub {

bool ParseUnsigned(const char* text, uint32_t* value) {
  // strtoull would take a sign or leading spaces.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  // Where unsigned long long holds more than 32 bits, 4294967296 parses without an error, hence
  // the separate limit.
  if (errno != 0 || *end != '\0' || parsed > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int32_t value = 0;
  // from_chars accepts a minus but no plus sign, and stops quietly at the first character it
  // cannot use: "12x" yields 12, and only the comparison of end rejects it.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string Grouped(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: in 1234567 before index 1 (6 left)
    // and index 4 (3 left).
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped;
}

}  // namespace krelsub
