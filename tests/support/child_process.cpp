#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace krel::test {
namespace {

std::map<std::string, ChildMain>& Registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

bool RegisterChildMain(const char* name, ChildMain entry) {
  Registry()[name] = entry;
  return true;
}

bool RunChildModeIfAsked(int argc, char** argv, int* exit_code) {
  if (argc < 3 || std::strcmp(argv[1], "--krel-child") != 0) return false;
  auto it = Registry().find(argv[2]);
  if (it == Registry().end()) {
    std::fprintf(stderr, "unknown child entry %s\n", argv[2]);
    *exit_code = 99;
    return true;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  *exit_code = it->second(args);
  std::fflush(stdout);
  return true;
}

ChildProcess::ChildProcess(const std::string& name, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  std::vector<std::string> argv_store = {"/proc/self/exe", "--krel-child", name};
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
    dup2(fds[1], STDOUT_FILENO);
    execve("/proc/self/exe", argv.data(), environ);
    _exit(127);
  }
  close(fds[1]);
  out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(10000);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

std::string ChildProcess::ReadLine(int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    long long left = deadline - NowMs();
    if (left <= 0 || out_fd_ < 0) return {};
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      std::string rest;
      rest.swap(pending_);
      return rest;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::ReadAll(int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  std::string all;
  all.swap(pending_);
  while (out_fd_ >= 0) {
    long long left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

void ChildProcess::Kill(int signal) {
  if (!reaped_ && pid_ > 0) kill(pid_, signal);
}

int ChildProcess::Wait(int timeout_ms) {
  if (reaped_) return status_;
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (NowMs() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = -1;
      return -1;
    }
    usleep(1000);
  }
}

int RunChild(const std::string& name, const std::vector<std::string>& args) {
  ChildProcess child(name, args);
  return child.Wait();
}

int32_t HandleOf(ChildProcess& child) {
  const std::string line = child.ReadLine();
  if (line.rfind("handle ", 0) != 0) return -1;
  return std::stoi(line.substr(7));
}

}  // namespace krel::test
