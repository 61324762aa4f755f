/*
 * Splits at the first colon and needs a full number on both sides, so "5:" and "1:2:3" give
 * nothing; negative numbers pass, as no range is checked here.
 */
#include "logic/pair_text.h"

#include <cstdint>

#include "logic/number_text.h"

namespace krelsub {

std::optional<demo::Pair> ParsePairText(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto record = ParseInt32(text.substr(0, colon));
  const auto field = ParseInt32(text.substr(colon + 1));
  if (!record || !field) return std::nullopt;
  return demo::Pair{*record, *field};
}

}  // namespace krelsub
