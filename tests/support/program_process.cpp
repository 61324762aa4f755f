/*
 * Starts a child with fork and execve and talks to it through pipes and signals. Standard output
 * read past the line that ReadLine returns waits in out_pending_, where the next ReadLine or
 * ReadToEnd picks it up. Running also reaps the child and records its status, and Wait polls it.
 * Once reaped_ is set no signal is sent, because the kernel may have given the pid to another
 * process.
 */
#include "support/program_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace krel::test {
namespace {

// Monotonic time, so a change of the wall clock neither shortens nor stretches a timeout.
long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void MakePipe(int fds[2]) {
  // O_CLOEXEC keeps these ends out of other programs the test starts; a stray write end there
  // would hold back the end of the output. Copies made by dup2 lack the flag, so the child's
  // standard output survives execve.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
}

// Reads what `fd` has into `into`; false at its end or on an error (the
// descriptor is closed and set to -1 then).
bool ReadSome(int* fd, std::string* into) {
  char buf[4096];
  const ssize_t n = read(*fd, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    close(*fd);
    *fd = -1;
    return false;
  }
  into->append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

ProgramProcess::ProgramProcess(const std::string& path, const std::vector<std::string>& args,
                               const ProgramLimits& limits, ErrorOutput errors) {
  int out[2], err[2] = {-1, -1};
  MakePipe(out);
  if (errors == ErrorOutput::kPipe) MakePipe(err);
  // The argument list is built before fork because it allocates: in a multithreaded test another
  // thread may hold the heap lock at that moment, and the child could then wait for it forever.
  std::vector<std::string> argv_store = {path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(out[1], STDOUT_FILENO);
    if (err[1] >= 0) dup2(err[1], STDERR_FILENO);
    if (limits.own_process_group) setpgid(0, 0);
    if (limits.file_size != 0) {
      // An ignored signal stays ignored across execve, while a handler would be reset.
      struct sigaction ignore{};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGXFSZ, &ignore, nullptr);
      const rlimit limit{limits.file_size, limits.file_size};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(path.c_str(), argv.data(), environ);
    // Reached only when execve fails; a shell also reports 127 for a command it cannot find.
    _exit(127);
  }
  // Here too, so that the group exists whichever of the two runs first.
  if (limits.own_process_group) setpgid(pid_, pid_);
  // While the parent held a write end itself, its reads would never reach the end of the output.
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

ProgramProcess::~ProgramProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(10000);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

std::string ProgramProcess::ReadLine(int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    const size_t nl = out_pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_pending_.substr(0, nl);
      out_pending_.erase(0, nl + 1);
      return line;
    }
    const long long left = deadline - NowMs();
    if (left <= 0 || out_fd_ < 0) return {};
    pollfd p{out_fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    // At the end of the output a last line without a newline is still returned. After a timeout,
    // partial text stays pending for the next call.
    if (!ReadSome(&out_fd_, &out_pending_)) {
      std::string rest;
      rest.swap(out_pending_);
      return rest;
    }
  }
}

void ProgramProcess::ReadToEnd(std::string* out, std::string* err, int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  out->swap(out_pending_);
  out_pending_.clear();
  // Both at once: a child blocked on a full standard error would never end
  // its standard output.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const long long left = deadline - NowMs();
    if (left <= 0) return;
    // poll skips negative descriptors, so a closed or unused pipe needs no case of its own.
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int r = poll(p, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    if (out_fd_ >= 0 && p[0].revents != 0) ReadSome(&out_fd_, out);
    if (err_fd_ >= 0 && p[1].revents != 0) ReadSome(&err_fd_, err);
  }
}

void ProgramProcess::Signal(int signal) {
  if (!reaped_ && pid_ > 0) kill(pid_, signal);
}

void ProgramProcess::SignalGroup(int signal) {
  if (!reaped_ && pid_ > 0) kill(-pid_, signal);
}

bool ProgramProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0 || (r < 0 && errno == EINTR)) return true;
  reaped_ = true;
  if (r != pid_) {
    status_ = -1;
  } else {
    // Exit code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return false;
}

int ProgramProcess::Wait(int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  while (Running()) {
    if (NowMs() >= deadline) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = -1;
      break;
    }
    usleep(1000);
  }
  return status_;
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramLimits& limits, int timeout_ms) {
  ProgramProcess child(path, args, limits);
  ProgramResult result;
  // Reading comes before waiting, since a child blocked on a full pipe would never exit. Each step
  // gets the whole timeout_ms.
  child.ReadToEnd(&result.out, &result.err, timeout_ms);
  result.status = child.Wait(timeout_ms);
  return result;
}

}  // namespace krel::test
