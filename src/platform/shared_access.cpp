// The access of shared objects and files from $KREL_SUBSCRIPTION_GROUP.
#include "platform/shared_access.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/win_errors.h"

namespace krel::platform {

int32_t ResolveSharedAccess(SharedAccess* access) {
  const char* name = std::getenv(kSubscriptionGroupVariable);
  if (name == nullptr || name[0] == '\0') {
    *access = SharedAccess{0666, 01777, false, 0};
    return 0;
  }
  const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, so the buffer then starts at 16384 bytes;
  // either size is only a first guess that the loop may grow.
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct group entry;
    struct group* found = nullptr;
    const int err = ::getgrnam_r(name, &entry, scratch.data(), scratch.size(), &found);
    // A group with many members can outgrow the buffer. Doubling ends once it holds 1 MiB, six
    // rounds from 16384, and a further ERANGE is returned as an error.
    if (err == ERANGE && scratch.size() < (1u << 20)) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    if (err != 0) return WinErrorFromErrno(err);
    // An unknown name is no error to getgrnam_r: it returns 0 and leaves the result null.
    if (found == nullptr) return kErrorNoSuchGroup;
    *access = SharedAccess{0660, 0770, true, found->gr_gid};
    return 0;
  }
}

int32_t ApplySharedAccess(int fd, const SharedAccess& access) {
  // An owner of -1 keeps the present owner. The group goes first, so a failure here returns with
  // the mode untouched.
  if (access.use_group && ::fchown(fd, static_cast<uid_t>(-1), access.group) != 0) {
    return WinErrorFromErrno(errno);
  }
  if (::fchmod(fd, access.file_mode) != 0) return WinErrorFromErrno(errno);
  return 0;
}

bool MadeForSharedAccess(const struct stat& st, const SharedAccess& access) {
  return !access.use_group || st.st_gid == access.group;
}

}  // namespace krel::platform
