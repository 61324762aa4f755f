// Per-test isolation: a private IPC prefix and temporary folders.
//
// Every test that creates kernel objects sets its own KREL_IPC_PREFIX, so
// tests run in parallel without seeing each other, and checks on the way
// out that nothing with its prefix is left in /dev/shm.
#pragma once

#include <string>
#include <vector>

namespace krel::test {

// Sets KREL_IPC_PREFIX to a name unique to this process and test for its
// lifetime; children started meanwhile inherit it.
class ScopedIpcPrefix {
 public:
  ScopedIpcPrefix();
  ~ScopedIpcPrefix();  // removes leftovers and restores the old value
  ScopedIpcPrefix(const ScopedIpcPrefix&) = delete;
  ScopedIpcPrefix& operator=(const ScopedIpcPrefix&) = delete;

  const std::string& prefix() const { return prefix_; }
  // Names of /dev/shm entries that carry this prefix.
  std::vector<std::string> Leftovers() const;

 private:
  std::string prefix_;
  std::string previous_;
  bool had_previous_ = false;
};

// A fresh folder under $TMPDIR (or /tmp), removed with its contents.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or, with nullptr, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool had_previous_ = false;
};

}  // namespace krel::test
