// Real child processes for cross-process tests.
//
// A child made by fork alone shares its parent's mapping, locks and manager
// state, so it is not a fresh process. Test binaries therefore run
// themselves again (fork + exec of /proc/self/exe) in child mode: the shared
// test main sees "--krel-child NAME ARGS..." and runs the function that was
// registered under NAME with KREL_CHILD_MAIN, whose return value becomes the
// exit status. The child's standard output is a pipe the parent can read;
// its standard error is the test's.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/program_process.h"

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
  // A child still running when this goes is killed, then reaped.
  ChildProcess(const std::string& name, const std::vector<std::string>& args = {});

  pid_t pid() const { return process_.pid(); }
  // Reads one line of the child's output (without the newline); empty at
  // end of output or after timeout_ms.
  std::string ReadLine(int timeout_ms = 10000) { return process_.ReadLine(timeout_ms); }
  // Reads the child's output up to its end.
  std::string ReadAll(int timeout_ms = 30000);
  // Sends a signal (SIGKILL to simulate a crash).
  void Kill(int signal) { process_.Signal(signal); }
  // Waits for the child; returns its exit status, or 128 + signal when a
  // signal ended it, or -1 after timeout_ms (the child is then killed).
  int Wait(int timeout_ms = 30000) { return process_.Wait(timeout_ms); }

 private:
  ProgramProcess process_;
};

// Writes one line to standard output, a child's report to its parent, and
// flushes it so that the parent can read it at once.
void Say(const std::string& line);

// For a child that ends when told: blocks SIGTERM (before the child says it
// is ready, so that an early one is not lost) and gives the set to wait on.
sigset_t BlockTerm();
// Waits until the SIGTERM that BlockTerm blocked arrives.
void AwaitTerm(const sigset_t& term);

// Children that call at one moment, so that their calls meet: the moment,
// 300 ms ahead on CLOCK_REALTIME in nanoseconds, is late enough for every
// contender started now to be waiting for it.
int64_t MomentSoon();
// Spins (a sleep would end too late) until CLOCK_REALTIME reaches `moment`.
void SpinUntil(int64_t moment);

// How the contenders answered.
struct ContestResult {
  int succeeded = 0;  // said "0"
  int refused = 0;    // said the refusal code
};
// Starts `count` children running `entry` with {name, MomentSoon()}, each
// of which spins until that moment, makes its call and says its result;
// every one must exit with 0.
ContestResult Contest(const std::string& entry, const std::string& name, int count,
                      int32_t refusal);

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
