/*
 * A small recursive-descent JSON parser for tests, with accessors for the resulting tree. Value
 * picks a branch by the first character and calls itself for members and items, while all the
 * parsing methods advance one shared position. A failure travels up as nullopt and the position is
 * not restored, so one error ends the whole parse.
 */
#include "support/json_value.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace krel::test {
namespace {

// Holds only a view, so the text must outlive the reader; the values it returns own copies of
// their strings.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> Document() {
    auto value = Value(0);
    Space();
    // Only white space may follow the value: "1 2" stops at position 2 of 3 and is rejected.
    if (!value || at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void Space() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
  }
  // White space is skipped even when the character does not match; the character itself is
  // consumed only on a match.
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Compares a prefix only. In "nullx" the word matches, and the left-over x then fails in
  // whichever caller expects a separator or the end.
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      c = text_[at_++];
      switch (c) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          if (at_ + 4 > text_.size()) return std::nullopt;
          unsigned code = 0;
          std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
          at_ += 4;
          // Enough for the tests' texts: code points below 0x800.
          if (code < 0x80) {
            out.push_back(static_cast<char>(code));
          } else {
            // Two-byte UTF-8: code 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          }
          break;
        }
        // Covers the quote, backslash and slash, which stand for themselves.
        default: out.push_back(c);
      }
    }
    if (at_ >= text_.size()) return std::nullopt;
    ++at_;
    return out;
  }

  std::optional<JsonValue> Value(int depth) {
    // Bounds the recursion, and with it the stack: the outermost value has depth 0, and depth 64
    // is the last one accepted.
    if (depth > 64) return std::nullopt;
    Space();
    if (at_ >= text_.size()) return std::nullopt;
    JsonValue v;
    // Kept in a variable because Word moves the position on; the boolean branch still needs the
    // first letter.
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      v.kind = JsonValue::Kind::kObject;
      // The loop below expects at least one member, so the empty object is handled first. A
      // trailing comma fails because another key must follow it.
      if (Take('}')) return v;
      do {
        auto key = String();
        if (!key || !Take(':')) return std::nullopt;
        auto member = Value(depth + 1);
        if (!member) return std::nullopt;
        // When a key is repeated, the last value wins.
        v.members[*key] = std::move(*member);
      } while (Take(','));
      if (!Take('}')) return std::nullopt;
    } else if (c == '[') {
      ++at_;
      v.kind = JsonValue::Kind::kArray;
      if (Take(']')) return v;
      do {
        auto item = Value(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      } while (Take(','));
      if (!Take(']')) return std::nullopt;
    } else if (c == '"') {
      auto s = String();
      if (!s) return std::nullopt;
      v.kind = JsonValue::Kind::kString;
      v.text = std::move(*s);
    } else if (Word("true") || Word("false")) {
      v.kind = JsonValue::Kind::kBool;
      v.boolean = c == 't';
    } else if (Word("null")) {
      v.kind = JsonValue::Kind::kNull;
    } else {
      const size_t start = at_;
      while (at_ < text_.size() && std::strchr("+-0123456789.eE", text_[at_]) != nullptr) ++at_;
      if (at_ == start) return std::nullopt;
      v.kind = JsonValue::Kind::kNumber;
      v.text = std::string(text_.substr(start, at_ - start));
      char* end = nullptr;
      v.number = std::strtod(v.text.c_str(), &end);
      // The loop above gathers any mix of number characters, so strtod must use them all: "1-2" is
      // gathered whole but conversion stops after 1, and it is rejected.
      if (end != v.text.c_str() + v.text.size()) return std::nullopt;
    }
    return v;
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& key) const {
  // Shared by all failed lookups, so the returned reference stays valid and lookups can be chained
  // through absent keys.
  static const JsonValue kNullValue;
  const auto found = members.find(key);
  return found == members.end() ? kNullValue : found->second;
}

std::optional<int64_t> JsonValue::Integer() const {
  if (kind != Kind::kNumber) return std::nullopt;
  int64_t value = 0;
  // Parses the kept text, not the double, so 9007199254740993 stays exact. "1.0" and "1e3" leave
  // characters unread and give nullopt, as does a value outside int64_t.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<JsonValue> ParseJson(std::string_view text) { return Reader(text).Document(); }

}  // namespace krel::test
