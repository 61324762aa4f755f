// Another program run as a child process, for tests of a tool as its users
// run it: its standard output and standard error are pipes to the test.
//
// The child inherits the environment (KREL_IPC_PREFIX included) and none of
// the test's other descriptors, so it cannot hold the locks that the
// library's descriptors in the test carry.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace krel::test {

struct ProgramLimits {
  // RLIMIT_FSIZE of the child in bytes, 0 for the test's own. SIGXFSZ is
  // ignored then, so a write past the limit fails with EFBIG instead of
  // ending the child.
  uint64_t file_size = 0;
  // Whether the child leads a process group of its own, as a shell's
  // foreground job does, so that SignalGroup reaches it and every process
  // it starts, as Ctrl-C on a terminal does.
  bool own_process_group = false;
};

// Where the child's standard error goes: a pipe to the test, or the test's
// own standard error, so that what the child says there shows in the
// test's output.
enum class ErrorOutput { kPipe, kTests };

class ProgramProcess {
 public:
  // Starts `path` with `args` (argv[0] is `path`).
  ProgramProcess(const std::string& path, const std::vector<std::string>& args,
                 const ProgramLimits& limits = {}, ErrorOutput errors = ErrorOutput::kPipe);
  ~ProgramProcess();  // kills a child still running, then reaps it
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line of standard output without its newline; empty at the end of
  // the output or after timeout_ms.
  std::string ReadLine(int timeout_ms = 10000);
  // The rest of standard output and all of standard error (none when it
  // is the test's), each up to its end or until timeout_ms passes.
  void ReadToEnd(std::string* out, std::string* err, int timeout_ms = 30000);
  void Signal(int signal);
  // To the child's process group (REQUIRES: own_process_group).
  void SignalGroup(int signal);
  // Whether the child has not exited yet.
  bool Running();
  // The exit status, 128 + signal when a signal ended the child, or -1
  // after timeout_ms (the child is then killed).
  int Wait(int timeout_ms = 30000);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_pending_;
  bool reaped_ = false;
  int status_ = -1;
};

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `path` with `args` to its end.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramLimits& limits = {}, int timeout_ms = 30000);

}  // namespace krel::test
