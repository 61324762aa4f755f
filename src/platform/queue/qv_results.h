// Result codes of the queue component.
//
// The component reports HRESULTs, as the COM component it stands in for
// did: system failures as HRESULT_FROM_WIN32 of the Windows error code that
// platform/win_errors.h gives for the errno, and its own refusals as the
// generic HRESULTs of base/result_codes.h.
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "platform/win_errors.h"

namespace krel::platform {

// ERROR_PATH_NOT_FOUND: a folder on the way to the queue is missing or
// is not a folder.
inline constexpr int32_t kErrorPathNotFound = 3;
// ERROR_REVISION_MISMATCH: a control file of another format version.
inline constexpr int32_t kErrorRevisionMismatch = 1306;
// ERROR_DELETE_PENDING: the files were removed (or set aside) while open.
inline constexpr int32_t kErrorDeletePending = 303;

// HRESULT_FROM_WIN32: 0 stays 0, a Windows error code becomes 0x8007xxxx.
constexpr int32_t HresultFromWin32(int32_t code) {
  return code <= 0 ? code
                   : static_cast<int32_t>((static_cast<uint32_t>(code) & 0xFFFFu) | 0x80070000u);
}

// The HRESULT for an errno value.
inline int32_t HresultFromErrno(int err) { return HresultFromWin32(WinErrorFromErrno(err)); }

// A queue file failed its checks (size, header, positions, a record frame).
inline constexpr int32_t kQvDamaged = HresultFromWin32(kErrorFileCorrupt);
// A control file written by another format version.
inline constexpr int32_t kQvBadVersion = HresultFromWin32(kErrorRevisionMismatch);
// The object has no queue open (E_HANDLE).
inline constexpr int32_t kQvNotOpen = HresultFromWin32(kErrorInvalidHandle);
// The overflow file or the ring could not take the record (disk full).
inline constexpr int32_t kQvDiskFull = HresultFromWin32(kErrorDiskFull);
// The files were removed (or set aside as damaged) while this object had
// them open: open the queue again, which makes fresh files.
inline constexpr int32_t kQvRemoved = HresultFromWin32(kErrorDeletePending);
// A queue file's name holds something other than a plain regular file (a
// symbolic link, FIFO, device, socket, folder, or a file with further hard
// links): it is never opened, written or truncated.
inline constexpr int32_t kQvFileRefused = HresultFromWin32(kErrorAccessDenied);

}  // namespace krel::platform
