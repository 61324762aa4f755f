// LookupSubscriptionError: the message of a result code, cut to the
// caller's buffer.
#include <cstdio>
#include <cstring>

#include "KrelSubAPI.h"
#include "base/result_codes.h"

extern "C" KREL_API uint32_t LookupSubscriptionError(int32_t code, char* buffer,
                                                     uint32_t bufferLength) {
  // No room even for the terminator, or nowhere to write: nothing to do.
  if (buffer == nullptr || bufferLength == 0) return 0;

  const char* text = krel::ResultCodeMessage(code);
  char hex[50];
  if (text == nullptr) {
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<uint32_t>(code));
    text = hex;
  }
  const size_t length = std::strlen(text);
  if (length < bufferLength) {
    std::memcpy(buffer, text, length + 1);
    return static_cast<uint32_t>(length);
  }
  std::memcpy(buffer, text, bufferLength - 1);
  buffer[bufferLength - 1] = '\0';
  return bufferLength;
}
