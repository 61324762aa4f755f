// The two trace calls every part of the library uses.
//
// An Information-level line is logged with code 0 (so it ends in ": S_OK");
// an Error-level line carries a result code. Each is written only when its
// level is switched on; when it is off a call costs two tests once the
// logger is initialised: no formatting, no clock, no user name. Tracing
// never fails and never throws.
#pragma once

#include <cstdint>

namespace krel {

// Information-level line: `text`.
void TraceInfo(const char* text);
// Information-level line: `prefix` followed by `name` ("Entering " + name),
// joined only when the level is on.
void TraceInfo(const char* prefix, const char* name);
// Error-level line: `text` with `code` rendered after it.
void TraceError(const char* text, int32_t code);

}  // namespace krel
