/*
 * Gives the commands their shared process, clock and signal helpers. The two launchers fork,
 * replace the child with the wanted program and block until it ends, turning its wait status into
 * one integer. Stopping is cooperative: CatchStopSignals installs a handler that only counts, and
 * a command's loop has to poll StopRequested to notice. The count is shared by the whole process
 * and is not reset here, so once a stop is requested it stays requested.
 */
#include "tool_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "KrelSubAPI.h"
#include "commands.h"

namespace krelsub {

std::string ErrorText(int32_t code) {
  char buffer[256];
  LookupSubscriptionError(code, buffer, sizeof buffer);
  return std::to_string(code) + " \"" + buffer + "\"";
}

void PrintFailure(const char* command, const char* what, int32_t code) {
  if (code == kNoRegion) {
    std::fprintf(stderr, "krelsub %s: no subscription region: %s (is `krelsub server` running, "
                         "with the same KREL_IPC_PREFIX?)\n", command, ErrorText(code).c_str());
  } else {
    std::fprintf(stderr, "krelsub %s: %s: %s\n", command, what, ErrorText(code).c_str());
  }
}

int RunSelf(std::initializer_list<const char*> args) {
  std::vector<char*> argv;
  // A writable array, since execv takes char* entries; argv[0] is only a label, as /proc/self/exe
  // picks the binary.
  static char self_name[] = "krelsub";
  argv.push_back(self_name);
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execv("/proc/self/exe", argv.data());
    // _exit rather than exit, so the child does not flush stdio buffers copied from the parent or
    // run its exit handlers.
    _exit(127);
  }
  int status = 0;
  // A caught signal can interrupt waitpid; retrying keeps the child from being left unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

uint32_t PageSize() { return static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); }

int RunProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    execvp(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) gives 137, as in a shell.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

volatile sig_atomic_t g_stop_signals = 0;

void OnStopSignal(int) { g_stop_signals = g_stop_signals + 1; }

}  // namespace

void CatchStopSignals() {
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return g_stop_signals != 0; }

int StopSignalCount() { return g_stop_signals; }

}  // namespace krelsub
