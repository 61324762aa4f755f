// Configuration variables read from the process environment.
#include "platform/env.h"

#include <cstdlib>
#include <cstring>

namespace krel::platform {

const char* vtx_getenv(const char* name) {
  if (name == nullptr) return nullptr;
  return std::getenv(name);
}

ConfigCopy CopyConfigVariable(const char* name, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return ConfigCopy::kTooLong;
  buffer[0] = '\0';
  const char* value = vtx_getenv(name);
  if (value == nullptr) return ConfigCopy::kNotDefined;
  const size_t length = std::strlen(value);
  if (length + 1 > size) return ConfigCopy::kTooLong;
  std::memcpy(buffer, value, length + 1);
  return ConfigCopy::kCopied;
}

}  // namespace krel::platform
