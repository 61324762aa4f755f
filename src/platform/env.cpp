// Configuration variables read from the process environment.
#include "platform/env.h"

#include <unistd.h>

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

EnvironmentMark::Shape EnvironmentMark::Current() {
  char** array = environ;
  size_t count = 0;
  if (array != nullptr) {
    while (array[count] != nullptr) ++count;
  }
  return Shape{array, count, count > 0 ? array[count - 1] : nullptr};
}

void EnvironmentMark::Keep(const Shape& shape) {
  // The array last: a reader that sees it sees a count and last entry of
  // this note or an earlier one, either of which only makes it look again.
  count_.store(shape.count, std::memory_order_relaxed);
  last_.store(shape.last, std::memory_order_relaxed);
  array_.store(reinterpret_cast<uintptr_t>(shape.array), std::memory_order_release);
}

}  // namespace krel::platform
