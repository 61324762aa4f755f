// "%ld" into 32 bits, refusing what does not fit.
#include "api/decimal_long.h"

#include <cstring>

namespace krel {

std::optional<int32_t> ParseDecimalLong(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && text[at] != '\0' && std::strchr(" \t\n\v\f\r", text[at]) != nullptr) {
    ++at;
  }
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // The magnitude is kept in 64 bits and checked at every digit, so any
  // number of digits is safe; leading zeros cost nothing.
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t magnitude = 0;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
    magnitude = magnitude * 10 + (text[at] - '0');
    if (magnitude > limit) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace krel
