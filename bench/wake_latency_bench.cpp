// Wake-up latency between two processes, one-way, server to subscriber:
//
//   library      X_WakeUpSubscribers -> X_WaitForUpdate returns
//   raw futex    FUTEX_WAKE on a shared word -> FUTEX_WAIT returns
//   descriptor   X_WakeUpSubscribers -> epoll_wait on X_GetWakeupDescriptor
//   raw datagram sendto on an AF_UNIX socket -> epoll_wait on it returns
//
// Each round the server reports one change, stamps CLOCK_MONOTONIC, wakes,
// and waits for the subscriber's acknowledgement; the subscriber measures
// the time from the stamp to its return.
//
// The ratio library / raw futex comes from one pair of processes that
// alternates the two paths round by round (odd rounds raw, even rounds the
// library). Measured in blocks of their own, one after the other in fresh
// processes, the two differ by where the scheduler placed each block's
// processes: p50 was seen at 3.5 us and at 22 us for the same path a few
// seconds apart on a loaded machine, which is how a block ratio of 1.50x
// (and of 0.15x, and of 6.3x) came about. The block rows stay, for the
// descriptor and datagram paths and as the figures of each path alone.
//
// The library paths run twice: as a fresh installation runs them (no
// KREL_LOGS_PATH), then with KREL_LOGS_PATH set (tracing initialised,
// levels off). Prints p50/p99 and the ratios of each library path to its
// raw primitive (target: library p50 <= 1.2x the raw futex, interleaved,
// in both configurations).
//
//   build/bench/wake_latency_bench [--rounds N] [--json] [--figures]
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "default_then_tuned.h"
#include "figure_lines.h"
#include "library_calls.h"

namespace {

using krel::bench::NowNs;

constexpr int kMaxRounds = 20000;

// Shared between the two processes (a memfd mapped by both).
struct Shared {
  std::atomic<uint32_t> go;       // raw futex: the server's wake word
  std::atomic<uint32_t> ack;      // the subscriber's acknowledgement
  std::atomic<uint32_t> ready;    // the subscriber is set up
  std::atomic<int64_t> stamp_ns;  // when the server woke
  int64_t latency_ns[kMaxRounds];
};

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, nullptr, nullptr,
          0);
}

void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Waits until *word holds `value`.
void AwaitValue(std::atomic<uint32_t>* word, uint32_t value) {
  for (uint32_t seen; (seen = word->load()) != value;) FutexWait(word, seen);
}

void Acknowledge(Shared* shared, uint32_t round) {
  shared->ack.store(round);
  FutexWake(&shared->ack);
}

// kInterleaved: odd rounds raw futex, even rounds library futex, in the
// same two processes; the ratio comes from it (see the top of the file).
enum class Mode { kLibrary, kRawFutex, kDescriptor, kRawDatagram, kInterleaved };

// The path round `round` of `mode` takes.
Mode PathOf(Mode mode, int round) {
  if (mode != Mode::kInterleaved) return mode;
  return round % 2 == 1 ? Mode::kRawFutex : Mode::kLibrary;
}

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kLibrary: return "library futex";
    case Mode::kRawFutex: return "raw futex";
    case Mode::kDescriptor: return "library descriptor";
    case Mode::kRawDatagram: return "raw datagram";
    case Mode::kInterleaved: return "interleaved";
  }
  return "";
}

// The raw datagram socket's name; the subscriber binds it, named after the
// server's pid.
std::string SocketName() { return "krel-bench-dgram." + std::to_string(getppid()); }

sockaddr_un AbstractAddress(const std::string& name, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

int WaitReadable(int epoll_fd) {
  epoll_event event{};
  return epoll_wait(epoll_fd, &event, 1, 10000);
}

// The subscriber's side of one mode.
int RunSubscriber(Shared* shared, Mode mode, int rounds) {
  int32_t handle = 0;
  int fd = -1;
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (mode == Mode::kLibrary || mode == Mode::kDescriptor || mode == Mode::kInterleaved) {
    _IDANDFT pair{1, 1};
    int16_t mask = 0;
    int32_t result = 0;
    if (X_Subscribe(&pair, 1, 0, &mask, 0, &result, "latency", 0, &handle) != 0) return 1;
    if (mode == Mode::kDescriptor && X_GetWakeupDescriptor(handle, &fd) != 0) return 2;
  } else if (mode == Mode::kRawDatagram) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    socklen_t length;
    sockaddr_un address = AbstractAddress(SocketName(), &length);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return 3;
  }
  if (fd >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
  }
  shared->ready.store(1);
  FutexWake(&shared->ready);

  for (int round = 1; round <= rounds; ++round) {
    switch (PathOf(mode, round)) {
      case Mode::kInterleaved:
        return 7;
      case Mode::kLibrary:
        if (X_WaitForUpdate(handle, 10000) != 0) return 4;
        break;
      case Mode::kRawFutex:
        AwaitValue(&shared->go, static_cast<uint32_t>(round));
        break;
      case Mode::kDescriptor:
        if (WaitReadable(epoll_fd) != 1 || X_WaitForUpdate(handle, 0) != 0) return 5;
        break;
      case Mode::kRawDatagram: {
        if (WaitReadable(epoll_fd) != 1) return 6;
        char byte;
        while (recv(fd, &byte, 1, 0) == 1) {
        }
        break;
      }
    }
    shared->latency_ns[round - 1] = NowNs() - shared->stamp_ns.load();
    if (handle > 0) krel::bench::DropChangedFields(handle);
    Acknowledge(shared, static_cast<uint32_t>(round));
  }
  if (handle > 0) X_Unsubscribe(handle);
  if (mode == Mode::kRawDatagram) close(fd);
  close(epoll_fd);
  return 0;
}

struct Result {
  Mode mode;
  // "default" (no KREL_LOGS_PATH) or "tuned"; empty for the raw paths
  const char* config;
  double p50_us;
  double p99_us;
  // measured in the interleaved run, beside the raw futex's rounds
  bool interleaved = false;
};

// The subscriber must be a fresh process (a forked copy would share the
// server's manager, mapping and locks), so it is this program run again:
// argv "--subscriber MODE ROUNDS FD", FD the inherited shared mapping.
bool RunMode(Shared* shared, int shared_fd, Mode mode, int rounds, Result* out) {
  shared->go.store(0);
  shared->ack.store(0);
  shared->ready.store(0);
  const pid_t child = fork();
  if (child == 0) {
    const std::string mode_text = std::to_string(static_cast<int>(mode));
    const std::string rounds_text = std::to_string(rounds);
    const std::string fd_text = std::to_string(shared_fd);
    execl("/proc/self/exe", "wake_latency_bench", "--subscriber", mode_text.c_str(),
          rounds_text.c_str(), fd_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  AwaitValue(&shared->ready, 1);

  int sender = -1;
  sockaddr_un address{};
  socklen_t length = 0;
  if (mode == Mode::kRawDatagram) {
    sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string name = "krel-bench-dgram." + std::to_string(getpid());
    address = AbstractAddress(name, &length);
  }
  uint8_t value[24] = {};
  for (int round = 1; round <= rounds; ++round) {
    const Mode path = PathOf(mode, round);
    if (path == Mode::kLibrary || path == Mode::kDescriptor) {
      X_ProcessSubscriptionData(_IDANDFT{1, 1}, -19, value, _XUSTS{1, 0});
    }
    // Let the subscriber reach its wait before the stamp.
    usleep(50);
    shared->stamp_ns.store(NowNs());
    switch (path) {
      case Mode::kInterleaved:
        break;
      case Mode::kLibrary:
      case Mode::kDescriptor:
        X_WakeUpSubscribers();
        break;
      case Mode::kRawFutex:
        shared->go.store(static_cast<uint32_t>(round));
        FutexWake(&shared->go);
        break;
      case Mode::kRawDatagram: {
        const char byte = 1;
        sendto(sender, &byte, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), length);
        break;
      }
    }
    AwaitValue(&shared->ack, static_cast<uint32_t>(round));
  }
  if (sender >= 0) close(sender);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: subscriber failed (status %d)\n", ModeName(mode), status);
    return false;
  }
  // Interleaved: out[0] the raw futex rounds, out[1] the library's.
  for (int part = 0; part < (mode == Mode::kInterleaved ? 2 : 1); ++part) {
    std::vector<int64_t> latencies;
    for (int round = 1; round <= rounds; ++round) {
      if (mode != Mode::kInterleaved || (round % 2 == 1) == (part == 0)) {
        latencies.push_back(shared->latency_ns[round - 1]);
      }
    }
    std::sort(latencies.begin(), latencies.end());
    out[part].mode = mode == Mode::kInterleaved ? (part == 0 ? Mode::kRawFutex : Mode::kLibrary)
                                                : mode;
    out[part].config = "";
    out[part].p50_us = static_cast<double>(latencies[latencies.size() / 2]) / 1000.0;
    out[part].p99_us = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1000.0;
  }
  return true;
}

}  // namespace

Shared* MapShared(int fd) {
  void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<Shared*>(p);
}

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--subscriber") == 0) {
    Shared* shared = MapShared(std::atoi(argv[4]));
    if (shared == nullptr) return 1;
    return RunSubscriber(shared, static_cast<Mode>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  int rounds = 2000;
  bool json = false, figures = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::clamp(std::atoi(argv[++i]), 10, kMaxRounds);
    } else if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--figures") == 0) {
      figures = true;
    }
  }
  // First as a fresh installation, then tuned.
  krel::bench::UseFreshInstallation("wakebench");

  const int shared_fd = memfd_create("krel-wake-bench", 0);  // inherited across exec
  if (shared_fd < 0 || ftruncate(shared_fd, sizeof(Shared)) != 0) return 1;
  Shared* shared = MapShared(shared_fd);
  if (shared == nullptr) return 1;
  if (X_SetupSubscriptionAPI(4, 4, 30, 1024, "/tmp/krel-bench-cache") != 0) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  // The interleaved run first in each configuration, then each path in a
  // block of its own; every default run before the first tuned one (once
  // the log folder is named, the server's logger initialises at its next
  // call and the subscribers inherit it).
  struct Step {
    Mode mode;
    const char* config;
  };
  const Step steps[] = {{Mode::kInterleaved, "default"}, {Mode::kRawFutex, ""},
                        {Mode::kRawDatagram, ""},        {Mode::kLibrary, "default"},
                        {Mode::kDescriptor, "default"},  {Mode::kInterleaved, "tuned"},
                        {Mode::kLibrary, "tuned"},       {Mode::kDescriptor, "tuned"}};
  std::vector<Result> results;
  for (const Step& step : steps) {
    if (std::strcmp(step.config, "tuned") == 0) krel::bench::UseLogsPath();
    Result r[2];
    if (!RunMode(shared, shared_fd, step.mode, rounds, r)) return 1;
    for (int part = 0; part < (step.mode == Mode::kInterleaved ? 2 : 1); ++part) {
      r[part].config = step.config;
      r[part].interleaved = step.mode == Mode::kInterleaved;
      results.push_back(r[part]);
    }
  }
  X_EndSubscriptionAPI();

  // Block rows: the raw futex and datagram blocks; interleaved rows: the
  // raw futex rounds of the same run.
  auto peer_of = [&](size_t i) {
    const Result& r = results[i];
    if (r.interleaved) return results[i - 1].p50_us;
    for (const Result& raw : results) {
      if (!raw.interleaved && raw.mode == (r.mode == Mode::kLibrary ? Mode::kRawFutex
                                                                    : Mode::kRawDatagram)) {
        return raw.p50_us;
      }
    }
    return 0.0;
  };
  auto has_peer = [&](size_t i) {
    return results[i].config[0] != '\0' && results[i].mode != Mode::kRawFutex;
  };
  if (json) {
    std::printf("{\"rounds\": %d, \"results\": [", rounds);
    for (size_t i = 0; i < results.size(); ++i) {
      const Result& r = results[i];
      std::printf("%s{\"name\": \"%s\", \"config\": \"%s\", \"interleaved\": %s, "
                  "\"p50_us\": %.2f, \"p99_us\": %.2f",
                  i ? ", " : "", ModeName(r.mode), r.config, r.interleaved ? "true" : "false",
                  r.p50_us, r.p99_us);
      if (has_peer(i)) std::printf(", \"p50_vs_raw\": %.2f", r.p50_us / peer_of(i));
      std::printf("}");
    }
    std::printf("]}\n");
  } else {
    std::printf("%-20s %-8s %-12s %10s %10s %12s\n", "wake path", "config", "measured",
                "p50 us", "p99 us", "p50 vs raw");
    for (size_t i = 0; i < results.size(); ++i) {
      const Result& r = results[i];
      std::printf("%-20s %-8s %-12s %10.2f %10.2f", ModeName(r.mode), r.config,
                  r.interleaved ? "interleaved" : "own block", r.p50_us, r.p99_us);
      if (has_peer(i)) std::printf(" %11.2fx", r.p50_us / peer_of(i));
      std::printf("\n");
    }
    std::printf("target: library futex p50 <= 1.2x raw futex (interleaved rows) in both "
                "configurations.\nThe own-block ratios set runs apart in time against each "
                "other: where the scheduler put the two processes for that block (an idle or a "
                "busy core) moves p50 several-fold on a shared machine, so they are not the "
                "figure.\n");
    // The figure lines: the interleaved library rounds beside the raw
    // futex rounds of the same run; the other rows alone.
    for (size_t i = 0; figures && i < results.size(); ++i) {
      const Result& r = results[i];
      const std::string label = std::string(ModeName(r.mode)) + "/" +
                                (r.config[0] ? r.config : "raw") +
                                (r.interleaved ? "/interleaved" : "/own block");
      if (r.interleaved && r.mode == Mode::kLibrary) {
        const Result& raw = results[i - 1];
        krel::bench::PrintFigure("wake latency p50", label, r.p50_us, "us",
                                 std::string("raw futex/") + r.config + "/interleaved",
                                 raw.p50_us);
      } else {
        krel::bench::PrintFigure("wake latency p50", label, r.p50_us, "us");
      }
    }
  }
  munmap(shared, sizeof(Shared));
  return 0;
}
