// Opening a file by name in a folder that others may write to.
//
// Contract: OpenRegularFile opens a name only when it is a plain regular
// file of its own: a symbolic link planted under the name is never followed
// (O_NOFOLLOW), a FIFO or device never makes the open wait (it is opened
// non-blocking, checked, and refused), and a file with further hard links
// is refused too, since a link can bring a file from outside the folder in
// as well as a symbolic link can. The descriptor is close-on-exec and
// blocking again once checked. Every queue, control and log file goes
// through here.
#pragma once

#include <sys/types.h>

#include "platform/unique_fd.h"

namespace krel::platform {

// What OpenRegularFile reports for a name that is not a plain regular
// file; never an errno value.
inline constexpr int kNotRegularFile = -1;

// Opens `path` with `flags` (O_CREAT and O_EXCL allowed; `mode` is used
// with O_CREAT). 0 with *fd set; kNotRegularFile when the name is a
// symbolic link, FIFO, device, socket, folder or hard-linked file; else the
// errno of the failure (*fd is then left alone).
int OpenRegularFile(const char* path, int flags, mode_t mode, UniqueFd* fd);

}  // namespace krel::platform
