// The configuration reader's "%ld": a decimal number at the start of a
// text, into a 32-bit signed integer.
//
// As formatted input reads it: white space at the front is skipped (the C
// locale's: space, \t, \n, \v, \f, \r), one '+' or '-' is taken, then
// decimal digits up to the first character that is not one; the rest of the
// text is ignored ("25 subscribers" is 25, "0x20" is 0). Only ASCII counts:
// no other script's digits or spaces, whatever the locale.
//
// A number that a 32-bit long cannot hold is refused like a text with no
// number at all: on this 64-bit build "%ld" would read it into 64 bits, and
// cutting it to 32 would hand set-up a value the file never held.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace krel {

// The number at the start of `text`, or nothing when there is none or it
// lies outside -2,147,483,648..2,147,483,647.
std::optional<int32_t> ParseDecimalLong(std::string_view text);

}  // namespace krel
