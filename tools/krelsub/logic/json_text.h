// Text in the tool's JSON output.
#pragma once

#include <string>
#include <string_view>

namespace krelsub {

// `text` as a JSON string, quotes included. '"' and '\' are escaped,
// control characters are written as \n, \t, ... or \u00XX, and valid UTF-8
// passes as it is. The region's texts are bytes of no stated encoding: a
// byte that does not belong to a valid UTF-8 sequence becomes U+FFFD, so
// that the output stays valid JSON whatever the region holds.
std::string JsonQuoted(std::string_view text);

}  // namespace krelsub
