/*
 * Runs this same executable as a child process and collects its standard output through a pipe.
 * Start leaves the pid and the pipe's read end; Fill appends what arrives to pending_, from which
 * ReadLine and ReadToEnd take their text, so single lines and the remainder can be read in turn.
 * End of output and end of process are tracked apart: out_fd_ turns -1 at the first, reaped_ true
 * at the second, and a reaped pid is not waited for or signalled again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "tool_support.h"

namespace krelsub {

ToolChild::ToolChild(ToolChild&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      reaped_(other.reaped_),
      status_(other.status_),
      pending_(std::move(other.pending_)) {
  // The moved-from object must own nothing, or its destructor would kill the child and close the
  // pipe now held here.
  other.pid_ = -1;
  other.out_fd_ = -1;
}

ToolChild::~ToolChild() {
  Kill();
  if (out_fd_ >= 0) close(out_fd_);
}

bool ToolChild::Start(const std::vector<std::string>& args) {
  // The executable's own path rather than /proc/self/exe, so that the
  // child's process name is the tool's.
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return false;
  self[length] = '\0';
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<char*> argv;
  static char self_name[] = "krelsub";
  argv.push_back(self_name);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    close_range(3, ~0U, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come.
    if (getppid() != parent) _exit(127);
    execv(self, argv.data());
    // The file was replaced since this process started.
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  // While the parent kept its own copy of the write end, the pipe would not report end of output.
  close(fds[1]);
  pid_ = pid;
  out_fd_ = fds[0];
  reaped_ = false;
  return true;
}

bool ToolChild::Fill(int64_t deadline_ns) {
  if (out_fd_ < 0) return false;
  for (;;) {
    // A deadline that has passed still gets one look without waiting.
    const int64_t left_ns = deadline_ns - MonotonicNanos();
    pollfd p{out_fd_, POLLIN, 0};
    // Rounded up to a whole millisecond: with 400,000 ns left it waits 1 ms, where 0 would spin.
    const int ready = poll(&p, 1, left_ns <= 0 ? 0 : static_cast<int>(left_ns / 1000000 + 1));
    if (ready < 0 && errno == EINTR && left_ns > 0) continue;
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> ToolChild::ReadLine(int64_t deadline_ns) {
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (!Fill(deadline_ns)) return std::nullopt;
  }
}

bool ToolChild::ReadToEnd(int64_t deadline_ns, std::string* out) {
  while (out_fd_ >= 0) {
    // Fill returns false at end of output too; a descriptor still open tells a wait that gave out
    // from that end. The text so far stays in pending_ for another call.
    if (!Fill(deadline_ns) && out_fd_ >= 0) return false;
  }
  *out = std::move(pending_);
  pending_.clear();
  return true;
}

bool ToolChild::Ended() {
  if (pid_ < 0 || reaped_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  reaped_ = true;
  // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

int ToolChild::Wait(int64_t deadline_ns) {
  if (pid_ < 0) return -1;
  while (!reaped_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (MonotonicNanos() >= deadline_ns) {
      Kill();
      return -1;
    }
    // waitpid takes no time limit, so the child is polled every 5 ms.
    const timespec pause{0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return status_;
}

void ToolChild::Kill() {
  if (pid_ < 0 || reaped_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = 128 + SIGKILL;
}

}  // namespace krelsub
