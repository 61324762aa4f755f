// Names in the region compare without regard to the case of ASCII letters:
// subscription names (the name check, the reconnect) and executable names
// (the reconnect's owner check).
#pragma once

#include <cstddef>

namespace krel {

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares two names of at most `bound` bytes each, ignoring the case of
// ASCII letters; neither needs a terminator within the bound.
inline bool SameNameIgnoringCase(const char* a, const char* b, size_t bound) {
  for (size_t i = 0; i < bound; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

}  // namespace krel
