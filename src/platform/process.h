// This process, its threads, its user, and other processes by id.
//
// Contract: ids are those of the kernel (getpid, gettid); a process is
// looked at directly through kill(pid, 0) and /proc/<pid>, never by scanning
// a bounded list; failures come back as Windows error codes (win_errors.h),
// EACCES on /proc/<pid>/exe being "access denied" as OpenProcess reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace krel::platform {

// Id of the calling process.
uint32_t CurrentProcessId();
// Id of the calling thread (the kernel's thread id, as in /proc).
uint32_t CurrentThreadId();

// True while process `pid` exists and has not exited: kill(pid, 0) succeeds
// or is refused for permission, and the process is not a zombie waiting to
// be reaped. Ids 0 and above INT32_MAX are never alive (kill would take them
// as process groups).
bool IsProcessAlive(uint32_t pid);

// Full path of the executable of process `pid` (the target of
// /proc/<pid>/exe, without the " (deleted)" the kernel appends once the file
// is removed). Returns 0, kErrorAccessDenied, kErrorFileNotFound (no such
// process, or one without an executable) or kErrorInvalidParameter (pid 0 or
// out of range).
int32_t ProcessExecutablePath(uint32_t pid, std::string* path);

// Base name of the executable of process `pid`: the last path component,
// extension kept ("feed.server.exe" stays so). Errors as
// ProcessExecutablePath.
int32_t ProcessExecutableName(uint32_t pid, std::string* name);

// Name of the user the calling thread runs as (its effective uid), NUL
// terminated in `buffer` of `size` bytes. False when the uid has no name, the
// name is empty or it does not fit; `buffer` then holds "".
bool CurrentUserName(char* buffer, size_t size);

}  // namespace krel::platform
