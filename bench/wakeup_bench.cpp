// Wake-up latency between two processes, ours beside the raw primitives,
// and what signalling subscribers that are not blocked costs.
//
// Ping-pong: one side signals, the other wakes and signals back; a round
// trip is two wake-ups. Five ways, each in a fresh pair of processes:
//   raw futex        a shared word, store 1 + FUTEX_WAKE, FUTEX_WAIT + exchange
//   ours             ServerEventLink::Signal -> WakeupEvent::Wait (futex path)
//   raw datagram     AF_UNIX SOCK_DGRAM socketpair, send 1 byte / blocking recv
//   raw datagram + epoll  the same, waiting in epoll_wait before the recv:
//                    the peer of descriptor mode
//   descriptor mode  ours, waiting in epoll_wait on the event's descriptor,
//                    then Wait(0) to consume and drain
// Busy subscribers: one process holds N events and never waits; the other
// signals each of them repeatedly. Counted: FUTEX_WAKE calls and datagrams
// (the library's own counters), and the time per signal, beside a raw
// unconditional FUTEX_WAKE on N words nobody waits on.
//
// Every child is forked before this process first uses the library, so no
// child inherits its mappings, locks or open events. Usage:
//   wakeup_bench [--json] [--rounds N] [--repeats N] [--busy N] [--cpus A,B]
// --cpus pins the pinging side to CPU A and every answering child to CPU B:
// unpinned, the scheduler's placement of each pair (same core or not) moves
// a round trip by a factor of two on a virtual machine.
// The ways run interleaved, --repeats times (default 5), each time in
// a new pair of processes; the figures are the medians over the repeats,
// so that a noisy moment of the machine does not land on one way alone.
#include <linux/futex.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/event/futex.h"
#include "platform/event/wake_socket.h"
#include "platform/event/wakeup_event.h"

namespace {

using krel::platform::FutexWakeCallCount;
using krel::platform::kWaitInfinite;
using krel::platform::ServerEventLink;
using krel::platform::WakeSender;
using krel::platform::WakeupEvent;

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// ---- a control channel between parent and child: two pipes ----

struct Channel {
  int to_child[2];
  int to_parent[2];
};

Channel MakeChannel() {
  Channel c;
  if (pipe(c.to_child) != 0 || pipe(c.to_parent) != 0) Die("pipe");
  return c;
}

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) Die("write");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) Die("read");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

template <typename T>
void Send(int fd, const T& value) {
  WriteAll(fd, &value, sizeof value);
}

template <typename T>
T Receive(int fd) {
  T value;
  ReadAll(fd, &value, sizeof value);
  return value;
}

// ---- raw futex ----

long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void RawSignal(uint32_t* word) {
  std::atomic_ref<uint32_t>(*word).store(1, std::memory_order_seq_cst);
  Futex(word, FUTEX_WAKE, 1, nullptr);
}

void RawWait(uint32_t* word) {
  while (std::atomic_ref<uint32_t>(*word).exchange(0, std::memory_order_seq_cst) == 0) {
    Futex(word, FUTEX_WAIT, 0, nullptr);
  }
}

// ---- the scenarios, child side and parent side ----

enum class Way { kRawFutex, kOurs, kRawDatagram, kRawDatagramEpoll, kDescriptor };

// An epoll instance watching `fd` for input.
int EpollOn(int fd) {
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event interest{};
  interest.events = EPOLLIN;
  if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &interest) != 0) Die("epoll");
  return epoll_fd;
}

void EpollWaitOne(int epoll_fd) {
  epoll_event ready[1];
  while (epoll_wait(epoll_fd, ready, 1, -1) != 1) {
  }
}

struct Shared {
  // raw futex words: [0] wakes the child, [1] wakes the parent
  uint32_t* words;
  // raw datagram pair: [0] parent's end, [1] child's end
  int sockets[2];
};

// Our two events, one per side, each linked to the other's.
struct OurSide {
  WakeupEvent mine;
  ServerEventLink peer;
  int epoll_fd = -1;
};

void SetUpOurs(OurSide* side, int out, int in, bool descriptor) {
  if (side->mine.Create() != 0) Die("WakeupEvent::Create");
  Send(out, static_cast<uint32_t>(getpid()));
  Send(out, side->mine.handle());
  const uint32_t pid = Receive<uint32_t>(in);
  const uint32_t handle = Receive<uint32_t>(in);
  if (side->peer.Connect(pid, handle) != 0) Die("ServerEventLink::Connect");
  if (descriptor) {
    int fd = -1;
    if (side->mine.EnterDescriptorMode(&fd) != 0) Die("EnterDescriptorMode");
    side->epoll_fd = EpollOn(fd);
  }
  // Both sides connected and in their mode before the first round.
  Send(out, uint8_t{1});
  Receive<uint8_t>(in);
}

void OurWait(OurSide* side) {
  if (side->epoll_fd >= 0) {
    for (;;) {
      EpollWaitOne(side->epoll_fd);
      if (side->mine.Wait(0) == 0) return;
    }
  }
  if (side->mine.Wait(kWaitInfinite) != 0) Die("Wait");
}

// The child: answers `rounds` pings.
void RunPongChild(Way way, const Shared& shared, const Channel& channel, int rounds) {
  const int in = channel.to_child[0];
  const int out = channel.to_parent[1];
  OurSide ours;
  if (way == Way::kOurs || way == Way::kDescriptor) {
    SetUpOurs(&ours, out, in, way == Way::kDescriptor);
  }
  const int epoll_fd = way == Way::kRawDatagramEpoll ? EpollOn(shared.sockets[1]) : -1;
  char byte = 0;
  for (int i = 0; i < rounds; ++i) {
    switch (way) {
      case Way::kRawFutex:
        RawWait(&shared.words[0]);
        RawSignal(&shared.words[1]);
        break;
      case Way::kRawDatagramEpoll:
        EpollWaitOne(epoll_fd);
        [[fallthrough]];
      case Way::kRawDatagram:
        if (recv(shared.sockets[1], &byte, 1, 0) != 1) Die("recv");
        if (send(shared.sockets[1], &byte, 1, 0) != 1) Die("send");
        break;
      case Way::kOurs:
      case Way::kDescriptor:
        OurWait(&ours);
        if (ours.peer.Signal() != 0) Die("Signal");
        break;
    }
  }
}

// The parent: `rounds` pings, each timed from signal to answer.
std::vector<int64_t> RunPingParent(Way way, const Shared& shared, const Channel& channel,
                                   int rounds) {
  const int in = channel.to_parent[0];
  const int out = channel.to_child[1];
  OurSide ours;
  if (way == Way::kOurs || way == Way::kDescriptor) {
    SetUpOurs(&ours, out, in, way == Way::kDescriptor);
  }
  const int epoll_fd = way == Way::kRawDatagramEpoll ? EpollOn(shared.sockets[0]) : -1;
  std::vector<int64_t> round_trips;
  round_trips.reserve(static_cast<size_t>(rounds));
  char byte = 1;
  for (int i = 0; i < rounds; ++i) {
    const int64_t start = NowNs();
    switch (way) {
      case Way::kRawFutex:
        RawSignal(&shared.words[0]);
        RawWait(&shared.words[1]);
        break;
      case Way::kRawDatagram:
        if (send(shared.sockets[0], &byte, 1, 0) != 1) Die("send");
        if (recv(shared.sockets[0], &byte, 1, 0) != 1) Die("recv");
        break;
      case Way::kRawDatagramEpoll:
        if (send(shared.sockets[0], &byte, 1, 0) != 1) Die("send");
        EpollWaitOne(epoll_fd);
        if (recv(shared.sockets[0], &byte, 1, 0) != 1) Die("recv");
        break;
      case Way::kOurs:
      case Way::kDescriptor:
        if (ours.peer.Signal() != 0) Die("Signal");
        OurWait(&ours);
        break;
    }
    round_trips.push_back(NowNs() - start);
  }
  return round_trips;
}

// ---- busy subscribers ----

// The child: claims `count` events (in descriptor mode when asked), reports
// pid and handles, then sleeps, never waiting, until told to end.
void RunBusyChild(const Channel& channel, int count) {
  const int in = channel.to_child[0];
  const int out = channel.to_parent[1];
  const bool descriptor = Receive<uint8_t>(in) != 0;
  std::vector<std::unique_ptr<WakeupEvent>> events;
  for (int i = 0; i < count; ++i) {
    events.push_back(std::make_unique<WakeupEvent>());
    if (events.back()->Create() != 0) Die("WakeupEvent::Create");
    int fd = -1;
    if (descriptor && events.back()->EnterDescriptorMode(&fd) != 0) Die("EnterDescriptorMode");
  }
  Send(out, static_cast<uint32_t>(getpid()));
  for (auto& event : events) Send(out, event->handle());
  Receive<uint8_t>(in);
}

struct BusyFigures {
  double ns_per_signal = 0;
  uint64_t futex_wakes = 0;
  uint64_t datagrams = 0;
  uint64_t signals = 0;
};

BusyFigures SignalBusy(const Channel& channel, int count, int passes, bool descriptor) {
  Send(channel.to_child[1], uint8_t{descriptor ? uint8_t{1} : uint8_t{0}});
  const uint32_t pid = Receive<uint32_t>(channel.to_parent[0]);
  std::vector<ServerEventLink> links(static_cast<size_t>(count));
  for (auto& link : links) {
    if (link.Connect(pid, Receive<uint32_t>(channel.to_parent[0])) != 0) Die("Connect");
  }
  const uint64_t wakes = FutexWakeCallCount();
  const uint64_t sends = WakeSender::SendCallCount();
  const int64_t start = NowNs();
  for (int pass = 0; pass < passes; ++pass) {
    for (auto& link : links) {
      if (link.Signal() != 0) Die("Signal");
    }
  }
  const int64_t elapsed = NowNs() - start;
  Send(channel.to_child[1], uint8_t{1});
  BusyFigures figures;
  figures.signals = static_cast<uint64_t>(count) * static_cast<uint64_t>(passes);
  figures.ns_per_signal = static_cast<double>(elapsed) / static_cast<double>(figures.signals);
  figures.futex_wakes = FutexWakeCallCount() - wakes;
  figures.datagrams = WakeSender::SendCallCount() - sends;
  return figures;
}

// The peer of the busy case: FUTEX_WAKE on words nobody waits on.
double RawUnconditionalWakeNs(uint32_t* words, int count, int passes) {
  const int64_t start = NowNs();
  for (int pass = 0; pass < passes; ++pass) {
    for (int i = 0; i < count; ++i) RawSignal(&words[i]);
  }
  return static_cast<double>(NowNs() - start) / (static_cast<double>(count) * passes);
}

// ---- figures ----

struct Latency {
  const char* name;
  double p50_us;
  double p99_us;
};

Latency Summarise(const char* name, std::vector<int64_t> samples, int warm_up) {
  samples.erase(samples.begin(), samples.begin() + std::min<size_t>(samples.size(), warm_up));
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    const size_t i = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
    return static_cast<double>(samples[i]) / 1000.0;
  };
  return Latency{name, at(0.50), at(0.99)};
}

// Pins the calling process to `cpu`; -1 leaves it to the scheduler.
void PinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) Die("sched_setaffinity");
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Reap(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %d failed (status %d)\n", static_cast<int>(child), status);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  int rounds = 20000;
  int busy = 1000;
  int repeats = 5;
  int parent_cpu = -1;
  int child_cpu = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(100, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--cpus") == 0 && i + 1 < argc &&
               std::sscanf(argv[i + 1], "%d,%d", &parent_cpu, &child_cpu) == 2) {
      ++i;
    } else if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
      busy = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--json] [--rounds N] [--repeats N] [--busy N] [--cpus A,B]\n",
                   argv[0]);
      return 2;
    }
  }
  const int warm_up = rounds / 10;
  // Descriptor mode holds a socket per subscriber: allow as many as we may.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const int busy_passes = 100;
  // Our own objects, apart from any running system's; removed at the end
  // by the last user, as always.
  if (std::getenv("KREL_IPC_PREFIX") == nullptr) {
    const std::string prefix = "krbench" + std::to_string(getpid()) + "_";
    setenv("KREL_IPC_PREFIX", prefix.c_str(), 1);
  }

  const Way ways[] = {Way::kRawFutex, Way::kOurs, Way::kRawDatagram, Way::kRawDatagramEpoll,
                      Way::kDescriptor};
  const char* names[] = {"raw futex wake", "ours: Signal -> Wait", "raw AF_UNIX datagram",
                         "raw AF_UNIX datagram + epoll", "ours: descriptor mode + epoll"};
  constexpr int kWays = 5;

  // Everything a child needs exists before the first fork; the library is
  // first used after the last one.
  Shared shared;
  void* words = mmap(nullptr, 4096 + sizeof(uint32_t) * static_cast<size_t>(busy),
                     PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (words == MAP_FAILED) Die("mmap");
  shared.words = static_cast<uint32_t*>(words);
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, shared.sockets) != 0) Die("socketpair");
  // Children 0 .. pongs-1 answer pings (way = child % kWays); the last two
  // hold busy subscribers.
  const int pongs = kWays * repeats;
  std::vector<Channel> channels(static_cast<size_t>(pongs + 2));
  std::vector<pid_t> children(static_cast<size_t>(pongs + 2));
  for (int c = 0; c < pongs + 2; ++c) {
    channels[c] = MakeChannel();
    children[c] = fork();
    if (children[c] < 0) Die("fork");
    if (children[c] == 0) {
      PinTo(child_cpu);
      Receive<uint8_t>(channels[c].to_child[0]);  // wait for our turn
      if (c < pongs) {
        RunPongChild(ways[c % kWays], shared, channels[c], rounds);
      } else {
        RunBusyChild(channels[c], busy);
      }
      _exit(0);
    }
  }

  PinTo(parent_cpu);
  std::vector<double> p50s[kWays];
  std::vector<double> p99s[kWays];
  for (int c = 0; c < pongs; ++c) {
    const int way = c % kWays;
    Send(channels[c].to_child[1], uint8_t{1});
    const Latency one = Summarise(names[way], RunPingParent(ways[way], shared, channels[c], rounds), warm_up);
    p50s[way].push_back(one.p50_us);
    p99s[way].push_back(one.p99_us);
    Reap(children[c]);
  }
  Latency latency[kWays];
  for (int way = 0; way < kWays; ++way) {
    latency[way] = Latency{names[way], Median(p50s[way]), Median(p99s[way])};
  }
  Send(channels[pongs].to_child[1], uint8_t{1});
  const BusyFigures busy_plain = SignalBusy(channels[pongs], busy, busy_passes, false);
  Reap(children[pongs]);
  Send(channels[pongs + 1].to_child[1], uint8_t{1});
  const BusyFigures busy_fd = SignalBusy(channels[pongs + 1], busy, busy_passes, true);
  Reap(children[pongs + 1]);
  const double raw_wake_ns = RawUnconditionalWakeNs(shared.words + 1024, busy, busy_passes);

  const double raw_p50 = latency[0].p50_us;
  if (json) {
    std::printf("{\n  \"rounds\": %d,\n  \"repeats\": %d,\n  \"cpus\": [%d, %d],\n  \"round_trip_us\": [\n",
                rounds - warm_up, repeats, parent_cpu, child_cpu);
    for (int c = 0; c < kWays; ++c) {
      std::printf("    {\"name\": \"%s\", \"p50\": %.2f, \"p99\": %.2f, \"p50_vs_raw_futex\": %.3f}%s\n",
                  latency[c].name, latency[c].p50_us, latency[c].p99_us, latency[c].p50_us / raw_p50,
                  c + 1 < kWays ? "," : "");
    }
    std::printf("  ],\n  \"descriptor_vs_datagram_epoll\": %.3f,\n", latency[4].p50_us / latency[3].p50_us);
    std::printf("  \"busy_subscribers\": {\"subscribers\": %d, \"signals\": %llu,\n", busy,
                static_cast<unsigned long long>(busy_plain.signals));
    std::printf("    \"ours_ns_per_signal\": %.1f, \"ours_futex_wakes\": %llu, \"ours_datagrams\": %llu,\n",
                busy_plain.ns_per_signal, static_cast<unsigned long long>(busy_plain.futex_wakes),
                static_cast<unsigned long long>(busy_plain.datagrams));
    std::printf("    \"descriptor_ns_per_signal\": %.1f, \"descriptor_futex_wakes\": %llu, "
                "\"descriptor_datagrams\": %llu,\n",
                busy_fd.ns_per_signal, static_cast<unsigned long long>(busy_fd.futex_wakes),
                static_cast<unsigned long long>(busy_fd.datagrams));
    std::printf("    \"raw_unconditional_wake_ns\": %.1f}\n}\n", raw_wake_ns);
    return 0;
  }
  std::printf("Wake-up round trip between two processes (%d rounds after %d warm-up; median of %d)\n",
              rounds - warm_up, warm_up, repeats);
  std::printf("%-32s %10s %10s %14s\n", "", "p50 us", "p99 us", "p50 / raw futex");
  for (const Latency& l : latency) {
    std::printf("%-32s %10.2f %10.2f %14.2fx\n", l.name, l.p50_us, l.p99_us, l.p50_us / raw_p50);
  }
  std::printf("Descriptor mode / its peer (raw datagram + epoll): %.2fx\n",
              latency[4].p50_us / latency[3].p50_us);
  std::printf("One-way wake-up is about half the round trip. Target: ours <= 1.20x raw futex.\n");
  if (parent_cpu >= 0) std::printf("Pinned: pinging side on CPU %d, answering side on CPU %d.\n", parent_cpu, child_cpu);
  std::printf("\n");
  std::printf("Signalling %d subscribers that do not wait, %d times each (%llu signals)\n", busy,
              busy_passes, static_cast<unsigned long long>(busy_plain.signals));
  std::printf("%-32s %10s %12s %10s\n", "", "ns/signal", "FUTEX_WAKE", "datagrams");
  std::printf("%-32s %10.1f %12llu %10llu\n", "ours", busy_plain.ns_per_signal,
              static_cast<unsigned long long>(busy_plain.futex_wakes),
              static_cast<unsigned long long>(busy_plain.datagrams));
  std::printf("%-32s %10.1f %12llu %10llu\n", "ours, descriptor mode", busy_fd.ns_per_signal,
              static_cast<unsigned long long>(busy_fd.futex_wakes),
              static_cast<unsigned long long>(busy_fd.datagrams));
  // Not a peer: a design that always makes the system call is not what a
  // user would pick instead; it shows what skipping the call saves.
  std::printf("%-32s %10.1f %12llu %10s\n", "(no peer) FUTEX_WAKE always", raw_wake_ns,
              static_cast<unsigned long long>(busy_plain.signals), "-");
  std::printf("No peer for signalling subscribers that do not wait: the last line is what the "
              "call it saves costs, not a mechanism to compare with.\n");
  return 0;
}
