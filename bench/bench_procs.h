// Helpers for the benchmarks that run a server and subscribers as separate
// processes. The top process never calls the library: it only sets the
// environment of a configuration, makes the shared control block, starts
// this same program again in a role (/proc/self/exe, so every role is a
// fresh process with its own manager), and checks how each role ended.
// A forked copy of a process that had used the library would share its
// mapping, locks and manager state, which no real subscriber does.
#pragma once

#include <linux/futex.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace krel::bench {

inline int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Prints to stderr and leaves with status 1: a benchmark whose data is
// wrong must not print figures as if it had passed.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "FAILED: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// A fresh folder under /tmp, removed with its contents when it goes.
class TempFolder {
 public:
  explicit TempFolder(const char* tag) {
    std::string templ = std::string("/tmp/krbench-") + tag + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) Fail("mkdtemp", std::strerror(errno));
    path_ = templ;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A block of memory shared with the roles this process starts: a memfd
// without close-on-exec, so a role finds it by its descriptor number.
template <typename T>
class SharedBlock {
 public:
  // The top process: a new zero-filled block.
  SharedBlock() {
    fd_ = memfd_create("krel-bench-control", 0);
    if (fd_ < 0 || ftruncate(fd_, sizeof(T)) != 0) Fail("memfd", std::strerror(errno));
    Map();
  }
  // A role: the block inherited as descriptor `fd`.
  explicit SharedBlock(int fd) : fd_(fd) { Map(); }
  ~SharedBlock() { munmap(block_, sizeof(T)); }
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  T* operator->() const { return block_; }
  T& operator*() const { return *block_; }
  int fd() const { return fd_; }
  // Zero-fills it again between runs.
  void Clear() { std::memset(static_cast<void*>(block_), 0, sizeof(T)); }

 private:
  void Map() {
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) Fail("mmap of the control block", std::strerror(errno));
    block_ = static_cast<T*>(p);
  }
  int fd_ = -1;
  T* block_ = nullptr;
};

// The roles running now (0: a free slot), for the interrupt handler.
constexpr int kMaxRoles = 512;
inline std::atomic<pid_t> g_roles[kMaxRoles];
inline volatile sig_atomic_t g_interrupted = 0;

inline void ForgetRole(pid_t pid) {
  for (auto& slot : g_roles) {
    pid_t expected = pid;
    slot.compare_exchange_strong(expected, 0);
  }
}

// Ctrl-C or a time-out's SIGTERM on the top process ends its roles, so
// that none is left running; the run then fails and cleans up as usual.
inline void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = [](int) {
    g_interrupted = 1;
    for (auto& slot : g_roles) {
      const pid_t pid = slot.load();
      if (pid > 0) kill(pid, SIGKILL);
    }
  };
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

inline bool Interrupted() { return g_interrupted != 0; }

// Starts this program again with `args` (argv[1] on) and returns its pid.
inline pid_t SpawnRole(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  static char self[] = "krel-bench-role";
  argv.push_back(self);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) Fail("fork", std::strerror(errno));
  if (pid == 0) {
    // A role keeps the default handling: the top process ends it.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  for (auto& slot : g_roles) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) break;
  }
  if (Interrupted()) kill(pid, SIGKILL);
  return pid;
}

// Waits for every role, in whatever order they end. When one fails the
// others are ended too (they might wait for it for ever); false then.
inline bool AwaitRoles(std::vector<pid_t> pids, const std::vector<std::string>& names) {
  bool ok = true;
  size_t left = pids.size();
  while (left > 0) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ForgetRole(pid);
    const auto it = std::find(pids.begin(), pids.end(), pid);
    if (it == pids.end()) continue;
    const std::string& name = names[static_cast<size_t>(it - pids.begin())];
    *it = 0;
    --left;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    if (WIFSIGNALED(status)) {
      std::fprintf(stderr, "%s: killed by signal %d\n", name.c_str(), WTERMSIG(status));
    } else {
      std::fprintf(stderr, "%s: exit status %d\n", name.c_str(), WEXITSTATUS(status));
    }
    if (ok) {
      for (pid_t other : pids) {
        if (other > 0) kill(other, SIGKILL);
      }
    }
    ok = false;
  }
  return ok;
}

// True once a child of this process has ended (it is not reaped).
inline bool SomeRoleEnded() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Ends roles that are still running after a failure, so none outlives the
// benchmark.
inline void KillRoles(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    if (pid > 0) kill(pid, SIGKILL);
  }
  for (pid_t pid : pids) {
    if (pid > 0 && waitpid(pid, nullptr, 0) == pid) ForgetRole(pid);
  }
}

// The two configurations every interface benchmark measures: "default" is
// a fresh installation (no KREL_LOGS_PATH, no registry file named); "tuned"
// names a log folder with every level off (the registry file named does not
// exist).
enum class Config { kDefault, kTuned };

inline const char* ConfigName(Config config) {
  return config == Config::kDefault ? "default" : "tuned";
}

// Sets the environment the roles started next inherit.
inline void ApplyConfig(Config config, const std::string& log_folder) {
  if (config == Config::kDefault) {
    unsetenv("KREL_LOGS_PATH");
    unsetenv("KREL_REGISTRY_FILE");
  } else {
    setenv("KREL_LOGS_PATH", log_folder.c_str(), 1);
    setenv("KREL_REGISTRY_FILE", (log_folder + "/no-registry.ini").c_str(), 1);
  }
}

// Gives the benchmark its own shared-object names and returns the prefix.
inline std::string UseOwnIpcPrefix(const char* tag) {
  const std::string prefix = std::string(tag) + std::to_string(getpid()) + ".";
  setenv("KREL_IPC_PREFIX", prefix.c_str(), 1);
  // Nothing a user set may change what is measured.
  unsetenv("KREL_WAIT_SPIN_US");
  unsetenv("KREL_SUBSCRIPTION_GROUP");
  return prefix;
}

// Removes whatever shared objects under `prefix` are left in /dev/shm and
// says so: once every role has ended nothing should be there. The library
// is what leaves them, so it is a note for its engineers, not a failed
// measurement.
inline int RemoveLeftIpcObjects(const std::string& prefix) {
  int left = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::fprintf(stderr, "note: /dev/shm/%s was left behind; removed\n", name.c_str());
    std::filesystem::remove(entry.path(), ec);
    ++left;
  }
  return left;
}

// After a process benchmark's runs: the default environment again, no
// shared object under `prefix` left, and "NAME: FAILED" on stderr when a
// run failed (`ok` false) or was interrupted. Gives whether the figures
// may be printed: none from a run whose data was wrong.
inline bool EndRuns(bool ok, const char* name, const std::string& prefix) {
  ApplyConfig(Config::kDefault, "");
  RemoveLeftIpcObjects(prefix);
  if (ok && !Interrupted()) return true;
  std::fprintf(stderr, "%s: FAILED\n", name);
  return false;
}

// Waits until `word` reaches at least `target`; false after `timeout_s`.
// Coordination between roles is not what is measured, so a short sleep
// between looks is good enough.
template <typename Int>
bool AwaitAtLeast(const std::atomic<Int>& word, Int target, double timeout_s) {
  const int64_t deadline = NowNs() + static_cast<int64_t>(timeout_s * 1e9);
  while (word.load() < target) {
    if (NowNs() > deadline) return false;
    usleep(200);
  }
  return true;
}

// The same in the top process, which also gives up as soon as one of its
// roles has ended early (it failed: nothing will come).
template <typename Int>
bool AwaitRolesReady(const std::atomic<Int>& word, Int target, double timeout_s) {
  const int64_t deadline = NowNs() + static_cast<int64_t>(timeout_s * 1e9);
  while (word.load() < target) {
    if (NowNs() > deadline || SomeRoleEnded()) return false;
    usleep(200);
  }
  return true;
}

// Roles are started with "--role-NAME" as their first argument.
inline bool IsRole(int argc, char** argv) {
  return argc >= 2 && std::strncmp(argv[1], "--role-", 7) == 0;
}

// Names the process after its role (every role's command name would be
// "exe" otherwise), so that top and perf tell server and subscribers apart.
inline void NameRole(const char* role_argument) {
  char name[16] = {};
  std::snprintf(name, sizeof name, "%s", role_argument + 7);
  prctl(PR_SET_NAME, name, 0, 0, 0);
}

// What a role's `run` gives for a role it does not know.
constexpr int kUnknownRole = -1;

// A role's entry (IsRole, with argv[2] the descriptor of the control block
// it inherited): names the process after its role and gives the role's
// exit status, `run(role, control)`; a role `run` does not know is said on
// stderr and ends with 2.
template <typename Control, typename Run>
int RunRole(char** argv, Run run) {
  NameRole(argv[1]);
  SharedBlock<Control> control(std::atoi(argv[2]));
  const int status = run(std::string(argv[1]), &*control);
  if (status != kUnknownRole) return status;
  std::fprintf(stderr, "unknown role %s\n", argv[1]);
  return 2;
}

inline void FutexWaitWhile(std::atomic<uint32_t>* word, uint32_t value) {
  while (word->load() == value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, value, nullptr, nullptr, 0);
  }
}

inline void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr,
          0);
}

// The value at fraction q (0..1) of `samples`, which it sorts.
inline double Percentile(std::vector<int64_t>& samples, double q) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const size_t index = std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()));
  return static_cast<double>(samples[index]);
}

// Command-line options shared by the process benchmarks.
struct Options {
  bool json = false;
  double seconds = 0.0;
  long count = 0;
  // the long variant a benchmark offers, if any
  bool full = false;
  // --figures: the figure lines for `krelsub bench` after the table
  bool figures = false;
  // --throughput-only: leave out a benchmark's second measure, if any
  bool throughput_only = false;
  // --max-subscribers N: leave out the runs with more subscriber processes
  // (the smoke run's tiny workload)
  int max_subscribers = 1 << 30;
  // --only TEXT: only the runs whose label contains TEXT (e.g.
  // "default/shared/64"); empty: all
  std::string only;

  bool Runs(const std::string& label) const {
    return only.empty() || label.find(only) != std::string::npos;
  }
};

// --json, --seconds S, --count N, --full, --figures, --throughput-only,
// --max-subscribers N, --only TEXT; anything else is
// refused.
inline Options ParseOptions(int argc, char** argv, double default_seconds, long default_count,
                            const char* usage) {
  Options options;
  options.seconds = default_seconds;
  options.count = default_count;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      options.json = true;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      options.seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      options.count = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--full") == 0) {
      options.full = true;
    } else if (std::strcmp(argv[i], "--figures") == 0) {
      options.figures = true;
    } else if (std::strcmp(argv[i], "--throughput-only") == 0) {
      options.throughput_only = true;
    } else if (std::strcmp(argv[i], "--max-subscribers") == 0 && i + 1 < argc) {
      options.max_subscribers = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      options.only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s\n", usage);
      std::exit(2);
    }
  }
  if (options.seconds <= 0.0 || options.count <= 0) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
  }
  return options;
}

// Runs `run(config)` in the default configuration, then in the tuned one,
// each with its environment set, leaving out those --only leaves out;
// stops at the first run that fails (gives false) or at an interrupt.
// False then. EndRuns sets the default environment again.
template <typename Run>
bool RunEachConfig(const Options& options, const std::string& log_folder, Run run) {
  for (Config config : {Config::kDefault, Config::kTuned}) {
    if (Interrupted()) return false;
    if (!options.Runs(ConfigName(config))) continue;
    ApplyConfig(config, log_folder);
    if (!run(config)) return false;
  }
  return true;
}

}  // namespace krel::bench
