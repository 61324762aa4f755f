// Windows kernel object names to shared-memory folder entries.
#include "platform/shm/ipc_name.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/win_errors.h"

namespace krel::platform {
namespace {

// The namespace prefix every object name of the library carries.
constexpr std::string_view kGlobalNamespace = "Global\\";

}  // namespace

std::string IpcPrefix() {
  const char* prefix = std::getenv(kIpcPrefixVariable);
  return prefix != nullptr ? prefix : "";
}

int32_t IpcObjectEntry(const char* kernel_name, std::string* entry) {
  entry->clear();
  if (kernel_name == nullptr) return kErrorInvalidName;
  std::string_view name(kernel_name);
  if (name.starts_with(kGlobalNamespace)) name.remove_prefix(kGlobalNamespace.size());
  const std::string prefix = IpcPrefix();
  // A '/' would make the entry a path into another folder, which shm_open
  // refuses and which must never reach openat.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      prefix.find('/') != std::string::npos) {
    return kErrorInvalidName;
  }
  std::string joined = prefix;
  joined.append(name);
  if (joined == "." || joined == "..") return kErrorInvalidName;
  if (joined.size() > NAME_MAX) return kErrorFilenameTooLong;
  *entry = std::move(joined);
  return 0;
}

}  // namespace krel::platform
