#include "logic/pair_text.h"

#include <charconv>
#include <cstdint>

namespace krelsub {
namespace {

std::optional<int32_t> ParseInt32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<demo::Pair> ParsePairText(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto record = ParseInt32(text.substr(0, colon));
  const auto field = ParseInt32(text.substr(colon + 1));
  if (!record || !field) return std::nullopt;
  return demo::Pair{*record, *field};
}

}  // namespace krelsub
