// Real child processes for cross-process tests.
//
// A child made by fork alone shares its parent's mapping, locks and manager
// state, so it is not a fresh process. Test binaries therefore run
// themselves again (fork + exec of /proc/self/exe) in child mode: the shared
// test main sees "--krel-child NAME ARGS..." and runs the function that was
// registered under NAME with KREL_CHILD_MAIN, whose return value becomes the
// exit status. The child's standard output is a pipe the parent can read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace krel::test {

using ChildMain = int (*)(const std::vector<std::string>& args);

// Registers a child entry point; used through KREL_CHILD_MAIN.
bool RegisterChildMain(const char* name, ChildMain entry);

// Runs the child entry named in argv when argv asks for child mode; returns
// false when this is not a child invocation.
bool RunChildModeIfAsked(int argc, char** argv, int* exit_code);

class ChildProcess {
 public:
  // Starts this test binary again in child mode, running `name` with `args`.
  // The child inherits the environment, including KREL_IPC_PREFIX.
  ChildProcess(const std::string& name, const std::vector<std::string>& args = {});
  ~ChildProcess();  // kills a child still running, then reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads one line of the child's output (without the newline); empty at
  // end of output or after timeout_ms.
  std::string ReadLine(int timeout_ms = 10000);
  // Reads the child's output up to its end.
  std::string ReadAll(int timeout_ms = 30000);
  // Sends a signal (SIGKILL to simulate a crash).
  void Kill(int signal);
  // Waits for the child; returns its exit status, or 128 + signal when a
  // signal ended it, or -1 after timeout_ms (the child is then killed).
  int Wait(int timeout_ms = 30000);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = -1;
};

// Runs a child to its end and returns its exit status.
int RunChild(const std::string& name, const std::vector<std::string>& args = {});

// Reads the line "handle N" a subscribing child says: N, or -1 for any
// other line.
int32_t HandleOf(ChildProcess& child);

}  // namespace krel::test

#define KREL_CHILD_MAIN(name)                                                   \
  static int name(const std::vector<std::string>& args);                        \
  static const bool name##_registered = ::krel::test::RegisterChildMain(#name, name); \
  static int name(const std::vector<std::string>& args)
