// Configuration variables of the historian installation.
//
// The library reads a handful of installation settings by name through
// `vtx_getenv`, the historian platform library's lookup. Here it is the
// process environment. The returned text belongs to the environment: callers
// copy it into their own buffer straight away (CopyConfigVariable does that
// with a fixed size) and never keep the pointer, because a later setenv may
// free it.
#pragma once

#include <cstddef>

namespace krel::platform {

// Folder whose sub-folder "Subscriptions" holds the trace log files; no log
// file is written while it is not defined.
inline constexpr const char kLogsPathVariable[] = "KREL_LOGS_PATH";
// Historian group name, part of the registry key of the trace levels.
inline constexpr const char kGroupNameVariable[] = "TALVEN_GROUP_NAME";
inline constexpr const char kDefaultGroupName[] = "group200";
// Installation version, part of the registry key of the trace levels.
inline constexpr const char kVersionVariable[] = "KRELIUM_VERSION";
inline constexpr const char kDefaultVersion[] = "17.0";
// Group folder: parent of the default cache folder and of the saved
// subscriptions file.
inline constexpr const char kGroupFolderVariable[] = "TALVEN_GROUP_FOLDER_NAME";

// The text of variable `name`, or nullptr when it is not defined. Valid only
// until the environment next changes: copy it at once.
const char* vtx_getenv(const char* name);

enum class ConfigCopy {
  kCopied,      // buffer holds the whole value
  kNotDefined,  // the variable is not defined; buffer holds ""
  kTooLong,     // value and its NUL do not fit; buffer holds "", never a cut value
};

// Copies variable `name` into `buffer` of `size` bytes (NUL included). A
// value that does not fit is refused rather than cut, so that a truncated
// folder or key name is never used as if it were the real one.
ConfigCopy CopyConfigVariable(const char* name, char* buffer, size_t size);

}  // namespace krel::platform
