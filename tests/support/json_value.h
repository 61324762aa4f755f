// A small JSON reader for tests that check what another program printed
// as JSON lines. Numbers keep their text too, so integers past 2^53 or
// exact time stamps are compared without a detour through double.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krel::test {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  // The number's text, or the string's decoded text.
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  bool is_null() const { return kind == Kind::kNull; }
  // The member, or a null value when there is none.
  const JsonValue& operator[](const std::string& key) const;
  // An integral number as int64; nothing for anything else.
  std::optional<int64_t> Integer() const;
};

// Nothing when `text` is not one JSON value (white space around allowed).
std::optional<JsonValue> ParseJson(std::string_view text);

}  // namespace krel::test
