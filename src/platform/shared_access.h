// Who may use the library's shared objects and files.
//
// The Windows objects are open to every user of the machine; here that is
// mode 0666 (folders 01777, sticky as /tmp is, so that users cannot remove
// each other's files), or, when $KREL_SUBSCRIPTION_GROUP names a group,
// mode 0660 (folders 0770) and that group. The mode is given explicitly to
// what this process creates, so that the umask of whoever creates an object
// does not decide who may use it; existing objects are left as they are.
//
// With a group, an existing shared object is used only when it belongs to
// that group. Giving a file a group takes membership of it (or root), so a
// user outside the group cannot make such an object; without the check,
// one could plant an object under the name before the server comes (in
// /dev/shm, open to everyone) and then share the region with the group.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace krel::platform {

// The environment variable naming the group that may use the objects.
inline constexpr const char kSubscriptionGroupVariable[] = "KREL_SUBSCRIPTION_GROUP";

struct SharedAccess {
  // mode of a created object or file
  mode_t file_mode;
  // mode of a created folder
  mode_t folder_mode;
  // whether created objects are given `group`
  bool use_group;
  // the group, when use_group
  gid_t group;
};

// Reads $KREL_SUBSCRIPTION_GROUP. 0; kErrorNoSuchGroup (1319) when it names
// no group (refused rather than ignored: falling back to 0666 would open
// the objects to every user without saying so); or the system code of a
// failed look-up.
int32_t ResolveSharedAccess(SharedAccess* access);

// Gives the object or file open as `fd` the access's mode and group. 0 or
// the system code of the failure.
int32_t ApplySharedAccess(int fd, const SharedAccess& access);

// Whether the existing object described by `st` may be used under
// `access`: always without a group, else only when it has that group.
bool MadeForSharedAccess(const struct stat& st, const SharedAccess& access);

}  // namespace krel::platform
