// errno to Windows error codes, and the texts of those codes.
#include "platform/win_errors.h"

#include <cerrno>

namespace krel::platform {

// Several errno values share one code, so the result can't be turned back into the errno: EACCES,
// EPERM and EROFS all give 5. Pass errno before another call can change it, as MapView does right
// after a failed mmap.
int32_t WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL:
    case ENAMETOOLONG: return kErrorInvalidParameter;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return kErrorDiskFull;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so it lands here too; a case of its own
    // would be a duplicate label and not compile.
    case EBUSY:
    case EAGAIN: return kErrorBusy;
    case EEXIST: return kErrorAlreadyExists;
    case ETIMEDOUT: return kErrorTimeout;
    // EIO or EMFILE, for example, ends here as 31, so a caller that tests for non-zero still sees
    // the failure.
    default: return kErrorGenFailure;
  }
}

// The texts are string literals: they last for the whole program and must not be freed.
const char* WinErrorMessage(int32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorDiskFull: return "There is not enough space on the disk.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorBusy: return "The requested resource is in use.";
    case kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
    case kErrorFilenameTooLong: return "The filename or extension is too long.";
    case kErrorMoreData: return "More data is available.";
    case kWaitTimeout: return "The wait operation timed out.";
    case kErrorNotOwner: return "Attempt to release mutex not owned by caller.";
    case kErrorNoSuchGroup: return "The specified group does not exist.";
    case kErrorFileCorrupt: return "The file or directory is corrupted and unreadable.";
    case kErrorTimeout: return "This operation returned because the timeout period expired.";
    // Code 0 has no case either, so success also gives nullptr; check the result before building a
    // string from it.
    default: return nullptr;
  }
}

}  // namespace krel::platform
