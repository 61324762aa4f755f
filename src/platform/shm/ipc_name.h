// Names of the shared kernel objects.
//
// The library names its objects as Windows does, "Global\NAME". Here such a
// name becomes the POSIX shared-memory name "/" + $KREL_IPC_PREFIX + NAME:
// the global namespace is the only one there is, and the prefix (empty by
// default) lets tests and side-by-side instances keep their objects apart.
// The object itself is the entry prefix + NAME of the shared-memory folder.
#pragma once

#include <cstdint>
#include <string>

namespace krel::platform {

// The environment variable holding the prefix of every object name.
inline constexpr const char kIpcPrefixVariable[] = "KREL_IPC_PREFIX";

// The folder where shared-memory objects live (where shm_open puts them).
inline constexpr const char kShmDirectory[] = "/dev/shm";

// The current prefix: the value of $KREL_IPC_PREFIX, "" when undefined.
std::string IpcPrefix();

// Turns `kernel_name` ("Global\NAME", or a bare NAME) into the entry
// prefix + NAME of the shared-memory folder; the POSIX name is "/" + entry.
// Returns 0; kErrorInvalidName when the name is missing or empty, when
// prefix or name holds a '/', or when the entry would be "." or "..";
// kErrorFilenameTooLong when the entry exceeds NAME_MAX bytes.
int32_t IpcObjectEntry(const char* kernel_name, std::string* entry);

}  // namespace krel::platform
