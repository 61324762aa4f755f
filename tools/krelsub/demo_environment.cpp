/*
 * Sets up and clears away the surroundings of one demo run through environment variables and a
 * temporary folder. Prepare passes its choices on with setenv, so code that reads those variables
 * must run after it. own_prefix_ then decides whether RemoveLeftovers may touch /dev/shm, and
 * folder_ whether the destructor has anything to delete.
 */
#include "demo_environment.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace krelsub {

bool DemoEnvironment::Prepare() {
  const char* given = std::getenv("KREL_IPC_PREFIX");
  if (given == nullptr) {
    prefix_ = "demo" + std::to_string(getpid()) + ".";
    setenv("KREL_IPC_PREFIX", prefix_.c_str(), 1);
    own_prefix_ = true;
  } else {
    prefix_ = given;
  }
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would be made in the root directory.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/krelsub-demo-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards pattern holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "krelsub demo: cannot make a folder %s: %s\n", pattern.c_str(),
                 std::strerror(errno));
    return false;
  }
  folder_ = pattern;
  if (std::getenv("KREL_LOGS_PATH") == nullptr) {
    setenv("KREL_LOGS_PATH", folder_.c_str(), 1);
    own_logs_path_ = true;
  }
  return true;
}

DemoEnvironment::~DemoEnvironment() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> DemoEnvironment::RemoveLeftovers() const {
  std::vector<std::string> found;
  // A prefix given from outside may belong to other running processes, so nothing is removed then.
  if (!own_prefix_) return found;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix_.c_str(), prefix_.size()) == 0) {
      found.push_back(entry->d_name);
    }
  }
  closedir(dir);
  // Removed only after the listing is closed, so the directory does not change while it is read. A
  // name stays in the result even when its removal fails.
  for (const std::string& name : found) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path("/dev/shm") / name, ignored);
  }
  return found;
}

}  // namespace krelsub
