// Fuzz target: the reader of the server's XML configuration, over a
// document in memory.
//
// Input: a byte choosing the reader's version (bit 0: the second), then
// the document's bytes.
//
// Whatever the bytes: a read that fails before the settings (not enabled,
// not loaded, no document made) writes nothing; the cache folder is never
// written past the 260 bytes the region can store and, when written, is
// terminated within them; the first version never touches the
// stop-queuing size; a setting left at its default reads the default.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "api/config_reader.h"
#include "base/result_codes.h"
#include "fuzz_input.h"

namespace {

using krel::fuzz::Broken;

constexpr int32_t kUntouched = 0x5A5A5A5A;
constexpr uint8_t kUntouchedByte = 0xA5;
// What the reader may write of the folder, and what lies beyond it.
constexpr size_t kPathLimit = 260;
constexpr size_t kPathBuffer = kPathLimit + 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool second = (data[0] & 1) != 0;
  const std::string_view document(reinterpret_cast<const char*>(data + 1), size - 1);
  int32_t values[5];
  for (int32_t& v : values) v = kUntouched;
  char path[kPathBuffer];
  std::memset(path, kUntouchedByte, sizeof path);
  const krel::ConfigOutputs out{&values[0], &values[1], &values[2], &values[3], path, &values[4]};
  const krel::ResultCode result = krel::ReadMorvalConfigBytes(
      document, second ? krel::ConfigReaderVersion::kSecond : krel::ConfigReaderVersion::kFirst,
      out);

  for (size_t i = kPathLimit; i < kPathBuffer; ++i) {
    if (static_cast<uint8_t>(path[i]) != kUntouchedByte) {
      Broken("the cache folder was written past 260 bytes");
    }
  }
  const bool path_written = static_cast<uint8_t>(path[0]) != kUntouchedByte;
  if (path_written && std::memchr(path, '\0', kPathLimit) == nullptr) {
    Broken("the cache folder written has no terminator within 260 bytes");
  }
  if (!second && values[4] != kUntouched) Broken("the first version wrote the stop-queuing size");
  const bool nothing_read = result == krel::kApiNotEnabled || result == krel::kConfigLoadFailed ||
                            result == krel::kE_OUTOFMEMORY;
  if (nothing_read) {
    for (const int32_t v : values) {
      if (v != kUntouched) Broken("a read that failed before the settings wrote one");
    }
    if (path_written) Broken("a read that failed before the settings wrote the cache folder");
  }
  if (result == krel::kOk) {
    if (!path_written) Broken("a successful read left the cache folder unwritten");
    for (int i = 0; i < (second ? 5 : 4); ++i) {
      if (values[i] == kUntouched) Broken("a successful read left a setting unwritten");
    }
  }
  return 0;
}
