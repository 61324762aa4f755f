// `krelsub stress [--minutes N | --seconds N] [--subscribers N]`: the crash
// test. A server, N caching subscribers and two churning ones run against
// one region while processes are killed with SIGKILL at random moments and
// started again, in two runs:
//   retry      the server and the churners are killed; the caching
//              subscribers are told nothing and simply go on (a restarted
//              server carries their region on);
//   reconnect  the caching subscribers are killed too, and their next
//              process takes the subscription over by name.
// While it runs the validator checks the live region every second. At the
// end the server stops reporting checked values, the subscribers read what
// is left, the validator checks the region at rest, every process ends, and
// the logs must show every value the server reported read exactly once, in
// order (logic/stress_verdict.h), no library call taking 1 s or more, and
// no name left in /dev/shm. It prints a progress line as it goes and the
// figures at the end; exit 0 when every check passed.
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "commands.h"
#include "logic/stress_log_meter.h"
#include "logic/stress_verdict.h"
#include "progress_line.h"
#include "stress_common.h"
#include "stress_holder_watch.h"
#include "tool_support.h"

namespace krelsub {
namespace {

using stress::HolderWatch;

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kReadyPatienceNs = 10 * kSecondNs;
constexpr uint32_t kChurners = 2;
// How long an aimed kill waits for its moment before it strikes anyway.
constexpr int64_t kAimNs = 40'000'000;

// The figures of the runs so far.
struct Figures {
  uint64_t killed = 0;
  // seen holding the region mutex right before the kill
  uint64_t killed_holding_mutex = 0;
  // of those, the server inside a report of a checked value: in the update
  // walk and its cache writes
  uint64_t server_killed_in_walk = 0;
  uint64_t operations = 0;
  uint64_t checked = 0;
  uint64_t lost = 0;
  uint64_t misread = 0;
  uint64_t validator_runs = 0;
  uint64_t validator_failures = 0;
  int64_t longest_call_ns = 0;
  std::vector<std::string> faults;

  std::string Text() const {
    char text[480];
    std::snprintf(text, sizeof text,
                  "processes killed %s (holding the region mutex %s, of them the server in "
                  "the update walk and its cache writes %s), operations %s, values checked %s, "
                  "losses %s, validator failures %s of %s, longest library call %.1f ms",
                  Grouped(killed).c_str(), Grouped(killed_holding_mutex).c_str(),
                  Grouped(server_killed_in_walk).c_str(),
                  Grouped(operations).c_str(),
                  Grouped(checked).c_str(), Grouped(lost).c_str(),
                  Grouped(validator_failures).c_str(), Grouped(validator_runs).c_str(),
                  static_cast<double>(longest_call_ns) / 1e6);
    return text;
  }
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A log read as it grows, into its meter.
class LogTail {
 public:
  explicit LogTail(std::string path) : path_(std::move(path)) {}
  // Reads what was appended since the last look.
  void Look() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset_);
      if (n <= 0) break;
      offset_ += n;
      meter_.Feed(std::string(buffer, static_cast<size_t>(n)));
    }
    ::close(fd);
  }
  const stress::LogMeter& meter() const { return meter_; }

 private:
  std::string path_;
  off_t offset_ = 0;
  stress::LogMeter meter_;
};

class Run {
 public:
  Run(bool reconnect, uint32_t subscribers, int64_t duration_ns, ProgressLine* progress,
      Figures* figures)
      : reconnect_(reconnect),
        subscribers_(subscribers),
        duration_ns_(duration_ns),
        progress_(progress),
        figures_(figures),
        random_(static_cast<uint64_t>(getpid()) + (reconnect ? 17 : 3)) {}

  // false when the run could not be set up at all.
  bool Go() {
    if (!MakeFolder()) return false;
    prefix_ = std::string(std::getenv("KREL_IPC_PREFIX") != nullptr ? std::getenv("KREL_IPC_PREFIX") : "") +
              "krstress" + std::to_string(getpid()) + (reconnect_ ? "c_" : "r_");
    setenv("KREL_IPC_PREFIX", prefix_.c_str(), 1);
    if (!StartServer()) return Abort("the server did not set up");
    cores_.resize(subscribers_);
    core_starts_.assign(subscribers_, 0);
    for (uint32_t k = 0; k < subscribers_; ++k) {
      if (!StartSubscriber(&cores_[k], k, "core", 0)) return Abort("a caching subscriber did not subscribe");
    }
    churners_.resize(kChurners);
    churn_starts_.assign(kChurners, 0);
    for (uint32_t c = 0; c < kChurners; ++c) {
      if (!StartSubscriber(&churners_[c], c, "churn", 0)) return Abort("a churner did not subscribe");
    }
    tails_.emplace_back("server", LogTail(stress::RunFile(folder_, "server.log")));
    for (uint32_t k = 0; k < subscribers_; ++k) {
      tails_.emplace_back("core" + std::to_string(k),
                          LogTail(folder_ + "/core" + std::to_string(k) + ".log"));
    }
    for (uint32_t c = 0; c < kChurners; ++c) {
      tails_.emplace_back("churn" + std::to_string(c),
                          LogTail(folder_ + "/churn" + std::to_string(c) + ".log"));
    }
    base_ = *figures_;
    stress::MakeRunFile(folder_, "go");
    Churn();
    Finish();
    return true;
  }

 private:
  bool MakeFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/krelsub-stress-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    folder_ = pattern;
    return true;
  }

  bool Abort(const std::string& why) {
    figures_->faults.push_back(std::string(reconnect_ ? "reconnect" : "retry") + " run: " + why);
    return false;
  }

  bool AwaitLine(ToolChild* child, const char* want) {
    const int64_t deadline = MonotonicNanos() + kReadyPatienceNs;
    for (;;) {
      const std::optional<std::string> line = child->ReadLine(deadline);
      if (!line) return false;
      if (*line == want) return true;
    }
  }

  bool StartServer() {
    server_ = std::make_unique<ToolChild>();
    return server_->Start({"stress-server", folder_, std::to_string(subscribers_)}) &&
           AwaitLine(server_.get(), "ready");
  }

  bool StartSubscriber(std::unique_ptr<ToolChild>* child, uint32_t k, const char* role,
                       uint32_t start) {
    *child = std::make_unique<ToolChild>();
    return (*child)->Start({"stress-subscriber", folder_, std::to_string(k), role,
                            std::to_string(start)}) &&
           AwaitLine(child->get(), "ready");
  }

  // Kills one process picked at random and starts it again. Every other
  // kill waits, briefly, for the moment the victim holds the region mutex
  // and strikes then; for the server, the moment it holds it inside a
  // report of a checked value: in the update walk, whose cache writes to
  // the caching subscribers' queues happen under that mutex.
  void KillOne() {
    const uint32_t kinds = reconnect_ ? 3 : 2;
    const uint32_t kind = random_.Below(kinds);
    const uint32_t which = random_.Below(kind == 1 ? kChurners : subscribers_);
    ToolChild* victim = kind == 0 ? server_.get() : kind == 1 ? churners_[which].get()
                                                              : cores_[which].get();
    bool held = false;
    if (HolderWatch* watch = RegionWatch(); watch != nullptr && random_.Below(2) == 0) {
      const int64_t give_up = MonotonicNanos() + kAimNs;
      while (MonotonicNanos() < give_up) {
        if (watch->HeldBy(victim->pid()) && (kind != 0 || ServerIsReporting())) {
          ::kill(victim->pid(), SIGKILL);
          held = true;
          break;
        }
        sched_yield();
      }
    }
    victim->Kill();
    ++figures_->killed;
    if (held) ++figures_->killed_holding_mutex;
    if (held && kind == 0) ++figures_->server_killed_in_walk;
    if (kind == 0) {
      if (!StartServer()) Abort("a restarted server did not set up");
    } else if (kind == 1) {
      if (!StartSubscriber(&churners_[which], which, "churn", ++churn_starts_[which])) {
        Abort("a restarted churner did not subscribe");
      }
    } else if (!StartSubscriber(&cores_[which], which, "core", ++core_starts_[which])) {
      Abort("a restarted caching subscriber did not reconnect");
    }
  }

  HolderWatch* RegionWatch() {
    if (!region_watch_.open()) {
      region_watch_.Open(stress::RegionMutexPath(prefix_), stress::RegionMutexOffset());
    }
    return region_watch_.open() ? &region_watch_ : nullptr;
  }

  // Whether the server's log ends inside a report ("u" without its "d").
  bool ServerIsReporting() const {
    const int fd = ::open(stress::RunFile(folder_, "server.log").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char tail[64];
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const off_t from = size > static_cast<off_t>(sizeof tail) ? size - static_cast<off_t>(sizeof tail) : 0;
    const ssize_t n = ::pread(fd, tail, sizeof tail, from);
    ::close(fd);
    if (n < 2 || tail[n - 1] != '\n') return false;
    const std::string text(tail, static_cast<size_t>(n) - 1);
    const size_t begin = text.rfind('\n');
    return text.compare(begin == std::string::npos ? 0 : begin + 1, 2, "u ") == 0;
  }

  // The validator over the live region, as `krelsub check` sees it; at
  // rest (`strict`) once everything has stopped.
  void Validate(bool strict) {
    ++figures_->validator_runs;
    const int status =
        strict ? RunSelf({"check", "--strict", "--quiet"}) : RunSelf({"check", "--quiet"});
    if (status != 0) {
      ++figures_->validator_failures;
      Abort("the validator found the region damaged (status " + std::to_string(status) + ")");
    }
  }

  // The figures of the runs before this one and of this one's logs so far.
  void TakeLogs() {
    figures_->operations = base_.operations;
    figures_->checked = base_.checked;
    figures_->longest_call_ns = base_.longest_call_ns;
    for (auto& [who, tail] : tails_) {
      tail.Look();
      figures_->operations += tail.meter().operations();
      if (who.rfind("core", 0) == 0) figures_->checked += tail.meter().values();
      if (tail.meter().longest_ns() > figures_->longest_call_ns) {
        figures_->longest_call_ns = tail.meter().longest_ns();
      }
    }
  }

  void Show(int64_t elapsed_ns) {
    TakeLogs();
    char text[96];
    std::snprintf(text, sizeof text, "crash test, %s run, %.0f s: ", reconnect_ ? "reconnect" : "retry",
                  static_cast<double>(elapsed_ns) / 1e9);
    progress_->Show(text + figures_->Text());
  }

  void Churn() {
    const int64_t begin = MonotonicNanos();
    int64_t next_check = begin + kSecondNs;
    while (!StopRequested()) {
      const int64_t now = MonotonicNanos();
      if (now - begin >= duration_ns_) break;
      usleep(static_cast<useconds_t>(5000 + random_.Below(60000)));
      KillOne();
      if (MonotonicNanos() >= next_check) {
        Validate(false);
        Show(MonotonicNanos() - begin);
        next_check = MonotonicNanos() + kSecondNs;
      }
    }
  }

  void Finish() {
    stress::MakeRunFile(folder_, "stop");
    if (server_->Ended() && !StartServer()) Abort("the server did not set up for the end");
    if (!AwaitLine(server_.get(), "stopped")) Abort("the server did not stop reporting");
    stress::MakeRunFile(folder_, "drain");
    for (auto& core : cores_) {
      if (!AwaitLine(core.get(), "drained")) Abort("a caching subscriber did not drain");
    }
    Validate(true);
    const auto end = [&](ToolChild* child, const char* who) {
      ::kill(child->pid(), SIGTERM);
      const int status = child->Wait(MonotonicNanos() + 5 * kSecondNs);
      if (status != 0) Abort(std::string(who) + " ended with status " + std::to_string(status));
    };
    for (auto& core : cores_) end(core.get(), "a caching subscriber");
    for (auto& churner : churners_) end(churner.get(), "a churner");
    end(server_.get(), "the server");
    CheckNoNamesLeft();
    CheckLogs();
  }

  void CheckNoNamesLeft() {
    DIR* dir = ::opendir("/dev/shm");
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strncmp(entry->d_name, prefix_.c_str(), prefix_.size()) == 0) {
        Abort(std::string("left in /dev/shm: ") + entry->d_name);
      }
    }
    ::closedir(dir);
  }

  void CheckLogs() {
    TakeLogs();
    for (const auto& [who, tail] : tails_) {
      for (const std::string& error : tail.meter().errors()) Abort(who + ": " + error);
    }
    const std::string server_log = ReadText(stress::RunFile(folder_, "server.log"));
    std::vector<std::string> core_logs;
    for (uint32_t k = 0; k < subscribers_; ++k) {
      core_logs.push_back(ReadText(folder_ + "/core" + std::to_string(k) + ".log"));
    }
    const stress::CacheVerdict verdict = stress::CheckCachedValues(server_log, core_logs);
    if (verdict.checked != figures_->checked - base_.checked) {
      Abort("the logs changed after the end");
    }
    figures_->lost += verdict.lost;
    figures_->misread += verdict.misread;
    for (const std::string& fault : verdict.faults) Abort(fault);
    if (verdict.checked == 0) Abort("no checked value was read");
    if (figures_->faults.empty()) {
      RunSelf({"stress-remove", folder_.c_str()});
    } else {
      Abort("logs kept in " + folder_);
    }
  }

  const bool reconnect_;
  const uint32_t subscribers_;
  const int64_t duration_ns_;
  ProgressLine* progress_;
  Figures* figures_;
  stress::Random random_;
  std::string folder_;
  std::string prefix_;
  std::unique_ptr<ToolChild> server_;
  std::vector<std::unique_ptr<ToolChild>> cores_;
  std::vector<std::unique_ptr<ToolChild>> churners_;
  std::vector<uint32_t> core_starts_;
  std::vector<uint32_t> churn_starts_;
  std::vector<std::pair<std::string, LogTail>> tails_;
  HolderWatch region_watch_;
  // the figures when this run began
  Figures base_;
};

}  // namespace

int RunStress(int argc, char** argv) {
  uint32_t seconds = 6, subscribers = 3;
  for (int i = 0; i + 1 < argc; i += 2) {
    uint32_t n = 0;
    if (!ParseUnsigned(argv[i + 1], &n)) return 2;
    if (std::strcmp(argv[i], "--minutes") == 0) {
      seconds = n * 60;
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = n;
    } else if (std::strcmp(argv[i], "--subscribers") == 0 && n > 0 && n <= 16) {
      subscribers = n;
    } else {
      std::fprintf(stderr, "usage: krelsub stress [--minutes N | --seconds N] [--subscribers N]\n");
      return 2;
    }
  }
  if (argc % 2 != 0) return 2;
  CatchStopSignals();
  const std::string saved_prefix = std::getenv("KREL_IPC_PREFIX") != nullptr ? std::getenv("KREL_IPC_PREFIX") : "";
  Figures figures;
  ProgressLine progress;
  const int64_t each_ns = static_cast<int64_t>(seconds) * kSecondNs / 2;
  for (const bool reconnect : {false, true}) {
    setenv("KREL_IPC_PREFIX", saved_prefix.c_str(), 1);
    Run run(reconnect, subscribers, each_ns, &progress, &figures);
    run.Go();
    if (StopRequested()) break;
  }
  setenv("KREL_IPC_PREFIX", saved_prefix.c_str(), 1);
  progress.Finish();
  std::printf("Crash test: %s\n", figures.Text().c_str());
  for (const std::string& fault : figures.faults) std::printf("  fault: %s\n", fault.c_str());
  const bool passed = figures.faults.empty() && figures.lost == 0 && figures.misread == 0 &&
                      figures.validator_failures == 0 && figures.longest_call_ns < stress::kHangNs &&
                      !StopRequested();
  if (figures.longest_call_ns >= stress::kHangNs) std::printf("  fault: a library call took 1 s or more\n");
  std::printf("%s\n", passed ? "PASSED" : "FAILED");
  return passed ? 0 : 1;
}

// Internal: removes a run's folder and what it holds (one level of
// subfolders: the cache folder).
int RunStressRemove(int argc, char** argv) {
  if (argc != 1) return 2;
  const std::string folder = argv[0];
  const auto remove_folder = [](const std::string& path, auto& self) -> void {
    if (DIR* dir = ::opendir(path.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const std::string inner = path + "/" + entry->d_name;
        if (entry->d_type == DT_DIR) {
          self(inner, self);
        } else {
          ::unlink(inner.c_str());
        }
      }
      ::closedir(dir);
    }
    ::rmdir(path.c_str());
  };
  remove_folder(folder, remove_folder);
  return 0;
}

}  // namespace krelsub
