// Where a queue's files live, and how they and their folder are made.
//
// A queue named N in folder F is three files, F/S.queue (primary ring),
// F/S.overflow and F/S.control, where S is N with every byte outside
// [A-Za-z0-9._-] percent-encoded (%XX, upper-case hex), so any name maps to
// one file name and two names never share files (a prefix joins S, see
// MakeQueueFilePaths).
//
// Files and folders get the access of the library's shared objects: mode
// 0660 (folders 0770) and the group named by $KREL_SUBSCRIPTION_GROUP when
// that is set, else 0666 (folders 01777), whatever the umask. Only objects
// this process creates are given that access; existing ones are left as
// they are. A folder open to everyone gets the sticky bit, as /tmp has, so
// that nobody can remove or replace another user's files in it. A group
// folder does without it: its members share the queues and must be able to
// remove and set aside each other's files. In a sticky folder a queue whose
// files another user made cannot be removed or set aside by this one; the
// system refuses, and the queue is emptied or reported instead.
//
// Whatever the folder's mode, a queue file is opened only when its name is
// a plain regular file (platform/regular_file.h): anything planted under
// it gives kQvFileRefused and is left untouched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/shared_access.h"
#include "platform/unique_fd.h"

namespace krel::platform {

// The environment variable naming the group of shared objects.
inline constexpr const char* kSharedGroupVariable = kSubscriptionGroupVariable;

struct QueueFilePaths {
  // the primary ring
  std::string primary;
  // the overflow file
  std::string overflow;
  // the control file
  std::string control;
  // the sanitised name the three share
  std::string stem;
};

// `name` with every byte outside [A-Za-z0-9._-] written as %XX.
std::string SanitiseQueueName(const std::string& name);

// The three paths of queue `name` in `folder`; E_INVALIDARG (result) for an
// empty name or folder. Under a $KREL_IPC_PREFIX the stem is the sanitised
// prefix, '@' and the sanitised name: side-by-side instances whose servers
// were given one cache folder never share a queue, nor empty or remove one
// another's, and a sanitised text holds no '@', so no two (prefix, name)
// pairs meet. Without a prefix it is the sanitised name alone.
int32_t MakeQueueFilePaths(const std::string& folder, const std::string& name,
                           QueueFilePaths* paths);

// Reads $KREL_SUBSCRIPTION_GROUP (shared_access.h) for the queue's files,
// with the component's codes: a set but unknown group is refused (HRESULT
// of ERROR_INVALID_PARAMETER) rather than silently ignored, since the files
// would then not be open to the users it names.
int32_t ResolveQueueAccess(SharedAccess* access);

// Creates `folder` and its missing parents with the shared access. 0 when
// it exists (or was made) as a folder; else the HRESULT of the failure.
int32_t EnsureQueueFolder(const std::string& folder, const SharedAccess& access);

// Opens `path` for reading and writing, creating it with the shared access
// when missing; *created tells which. kQvFileRefused when the name holds
// anything but a plain regular file; else the HRESULT of the failure.
int32_t OpenOrCreateQueueFile(const std::string& path, const SharedAccess& access, UniqueFd* fd,
                              bool* created);

}  // namespace krel::platform
