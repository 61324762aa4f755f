/*
 * Changes the process environment or makes a folder in a constructor and undoes it in the
 * destructor. ScopedIpcPrefix and ScopedEnv remember whether the variable existed, so one that was
 * unset becomes unset again and not empty. Scopes over the same variable must end in the reverse
 * order of their start, or an older value comes back too late.
 */
#include "support/test_env.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace krel::test {
namespace {

std::atomic<int> g_counter{0};

}  // namespace

ScopedIpcPrefix::ScopedIpcPrefix() {
  const char* old = std::getenv("KREL_IPC_PREFIX");
  if (old != nullptr) {
    had_previous_ = true;
    // Copied, because the pointer from getenv may not survive the setenv below.
    previous_ = old;
  }
  // The closing underscore keeps prefixes apart when matched by their start: n1_ does not match
  // names that begin with n10_.
  prefix_ = "krtest" + std::to_string(getpid()) + "n" + std::to_string(g_counter++) + "_";
  setenv("KREL_IPC_PREFIX", prefix_.c_str(), 1);
}

std::vector<std::string> ScopedIpcPrefix::Leftovers() const {
  std::vector<std::string> found;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix_.c_str(), prefix_.size()) == 0) {
      found.push_back(entry->d_name);
    }
  }
  closedir(dir);
  return found;
}

ScopedIpcPrefix::~ScopedIpcPrefix() {
  std::vector<std::string> left = Leftovers();
  for (const std::string& name : left) {
    std::filesystem::remove(std::filesystem::path("/dev/shm") / name);
  }
  // ASSERT cannot be used in a destructor, and the old value must still be restored below.
  EXPECT_TRUE(left.empty()) << "left in /dev/shm: " << (left.empty() ? "" : left.front());
  if (had_previous_) {
    setenv("KREL_IPC_PREFIX", previous_.c_str(), 1);
  } else {
    unsetenv("KREL_IPC_PREFIX");
  }
}

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/krtestXXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable copy with a
  // terminating zero.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  if (old != nullptr) {
    had_previous_ = true;
    previous_ = old;
  }
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_previous_) {
    setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace krel::test
