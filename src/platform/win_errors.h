// System error codes as the library's callers know them.
//
// The interface passes system failures through as Windows error codes
// (2 when a named object does not exist, 183 when it exists already), so
// that callers see the same numbers on every platform. The platform layer
// turns errno values into these codes in one place, here.
#pragma once

#include <cstdint>

namespace krel::platform {

inline constexpr int32_t kErrorFileNotFound = 2;        // ERROR_FILE_NOT_FOUND
inline constexpr int32_t kErrorAccessDenied = 5;        // ERROR_ACCESS_DENIED
inline constexpr int32_t kErrorInvalidHandle = 6;       // ERROR_INVALID_HANDLE
inline constexpr int32_t kErrorNotEnoughMemory = 8;     // ERROR_NOT_ENOUGH_MEMORY
inline constexpr int32_t kErrorGenFailure = 31;         // ERROR_GEN_FAILURE
inline constexpr int32_t kErrorInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
inline constexpr int32_t kErrorDiskFull = 112;          // ERROR_DISK_FULL
inline constexpr int32_t kErrorInvalidName = 123;       // ERROR_INVALID_NAME
inline constexpr int32_t kErrorBusy = 170;              // ERROR_BUSY
inline constexpr int32_t kErrorAlreadyExists = 183;     // ERROR_ALREADY_EXISTS
inline constexpr int32_t kErrorFilenameTooLong = 206;   // ERROR_FILENAME_EXCED_RANGE
inline constexpr int32_t kErrorMoreData = 234;          // ERROR_MORE_DATA
inline constexpr int32_t kWaitTimeout = 258;            // WAIT_TIMEOUT
inline constexpr int32_t kErrorNotOwner = 288;          // ERROR_NOT_OWNER
inline constexpr int32_t kErrorNoSuchGroup = 1319;      // ERROR_NO_SUCH_GROUP
inline constexpr int32_t kErrorFileCorrupt = 1392;      // ERROR_FILE_CORRUPT
inline constexpr int32_t kErrorTimeout = 1460;          // ERROR_TIMEOUT

// The Windows error code that stands for an errno value; never 0 for a
// non-zero errno (unknown values become kErrorGenFailure).
int32_t WinErrorFromErrno(int err);

// The system text of a Windows error code produced by WinErrorFromErrno,
// without a trailing line break, or nullptr when the code has none.
const char* WinErrorMessage(int32_t code);

}  // namespace krel::platform
