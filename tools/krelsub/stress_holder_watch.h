// Who holds a robust process-shared mutex that lies in a file, read from
// outside: the crash test uses it to kill a process exactly while it holds
// the region mutex.
//
// A robust mutex keeps its owner's thread id in its lock word (with two
// flag bits above it), which is what futex-based robust mutexes hand to the
// kernel; a reader outside only looks at that word, never takes the mutex.
// The look is a snapshot: the holder may let go right after it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace krelsub::stress {

class HolderWatch {
 public:
  HolderWatch() = default;
  ~HolderWatch();
  HolderWatch(const HolderWatch&) = delete;
  HolderWatch& operator=(const HolderWatch&) = delete;

  // Maps `path` read-only to look at the mutex at `offset`; false when it
  // cannot (the file is missing or too short). Drops an earlier mapping.
  bool Open(const std::string& path, size_t offset);
  bool open() const { return base_ != nullptr; }
  // Whether a thread of process `pid` holds the mutex now.
  bool HeldBy(pid_t pid) const;

 private:
  void Close();

  void* base_ = nullptr;
  size_t length_ = 0;
  size_t offset_ = 0;
};

// Where the region mutex lies for IPC prefix `prefix`: its object's file
// and the mutex's offset in it.
std::string RegionMutexPath(const std::string& prefix);
size_t RegionMutexOffset();

}  // namespace krelsub::stress
