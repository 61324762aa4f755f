// Configuration variables of the historian installation.
//
// The library reads a handful of installation settings by name through
// `vtx_getenv`, the historian platform library's lookup. Here it is the
// process environment. The returned text belongs to the environment: callers
// copy it into their own buffer straight away (CopyConfigVariable does that
// with a fixed size) and never keep the pointer, because a later setenv may
// free it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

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

// A note of the environment's shape, so that a caller who found a variable
// undefined can tell cheaply whether it may have been defined since: no
// system call, no scan, three loads. Every way a variable is added (setenv,
// putenv, assigning environ) either moves the array, writes past the last
// entry noted or, after a removal moved entries down, replaces that last
// entry. What it cannot see is the text of an existing entry rewritten in
// place, which no library call does.
//
// Thread-safety: Keep() by one thread at a time (the caller's lock);
// MayHaveChanged() from any thread, inline: it is the whole cost of a trace
// call while KREL_LOGS_PATH is undefined. A reader that meets a
// half-written note sees a change, or misses one for that moment only.
class EnvironmentMark {
 public:
  // The environment's shape at one moment.
  struct Shape {
    char** array;
    size_t count;
    char* last;
  };
  // The shape now (one scan of the entries).
  static Shape Current();
  // Notes `shape`, taken before the look-up it stands for, so that a
  // variable defined after it shows as a change.
  void Keep(const Shape& shape);
  // Notes the shape now.
  void Note() { Keep(Current()); }
  // False only when the environment has the shape noted last. True before
  // the first note.
  bool MayHaveChanged() const {
    const auto array = reinterpret_cast<uintptr_t>(environ);
    if (array != array_.load(std::memory_order_relaxed)) return true;
    if (array == 0) return false;
    // The array is the one noted, so it still has room for the noted count
    // and its terminator: the environment's arrays only ever grow.
    const size_t count = count_.load(std::memory_order_relaxed);
    if (environ[count] != nullptr) return true;
    return count > 0 && environ[count - 1] != last_.load(std::memory_order_relaxed);
  }

 private:
  // environ when noted, as a number; kNeverNoted, which no array's
  // address can be, before the first note
  static constexpr uintptr_t kNeverNoted = 1;
  std::atomic<uintptr_t> array_{kNeverNoted};
  // entries then, the terminator not counted
  std::atomic<size_t> count_{0};
  // the last entry then; nullptr when there was none
  std::atomic<char*> last_{nullptr};
};

}  // namespace krel::platform
