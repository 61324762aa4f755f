// krelsub bridge end to end: a server process reports 64-bit reals whose
// value is the moment of the change (microseconds since 1970), krelsub
// bridge forwards them as Sparkplug B NDATA to a local mosquitto, and a
// consumer in this process decodes each message (protobuf-c) and holds the
// value. The peer in the same run: a libmosquitto program that publishes
// the same values directly as NDATA of the bridge's batch size with QoS 1
// and the same bound on what is unacknowledged, with no library, no queue
// and no journal between: the transport alone.
//
// Figures, each for the bridge's defaults, tuned (--batch 1024,
// --window 50000), and tuned with a server ring that holds the whole
// flat-out burst (tuned+ring; the other two have the configuration file's
// default ring of 2,048 KB, which the burst overflows, so that the bridge
// reads from the queue's overflow file):
//   - values/s flat out, from the first change to the consumer holding the
//     last value (100 pairs x 2,000 values), and the peer's, and the ratio;
//   - latency change -> consumer, p50 and p99, at 5,000 values/s for 4 s,
//     and the peer's at the same pace;
//   - the bridge's resident memory with 10,000 pairs born and a backlog of
//     1,000,000 values (the broker holds still, so the backlog stays in the
//     library's queue on disk).
// The consumer checks that every value arrived once, per pair in order.
//
//   build/bench/bridge_bench [--values N] [--paced-seconds N] [--skip-memory] [--figures]
// (--figures: also the figure lines of figure_lines.h, for krelsub bench)
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "KrelSubAPI.h"
#include "bench_procs.h"
#include "figure_lines.h"
#include "bridge/sparkplug_payload.h"
#include "sparkplug_b.pb-c.h"

using namespace krel::bench;
using krelsub::bridge::BridgedValue;

namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr int kFlatPairs = 100;
// The server's ring in KB: the configuration file's default CacheFileSize,
// and one that holds a whole flat-out burst of 200,000 values.
constexpr uint32_t kDefaultRingKb = 2048;
constexpr uint32_t kBurstRingKb = 262144;
constexpr int kPacedRate = 5000;
// Seconds of the paced run; --paced-seconds (the smoke run) shortens it.
constexpr int kPacedSeconds = 4;
constexpr int kMemoryPairs = 10000;
constexpr int kMemoryBacklog = 1000000;

int64_t NowMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// What the top process and a role share.
struct Control {
  std::atomic<uint32_t> ready;  // the server's region is up
  std::atomic<uint32_t> go;     // start sending
  std::atomic<uint32_t> sent;   // every value sent
  std::atomic<uint32_t> stop;   // end the role
};

// Another program as a child, its output to a file or /dev/null.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args,
            const std::string& output = "/dev/null") {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) Fail("fork", std::strerror(errno));
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  for (auto& slot : g_roles) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) break;
  }
  return pid;
}

int StopChild(pid_t pid, int signal = SIGTERM) {
  kill(pid, SIGCONT);
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  ForgetRole(pid);
  return status;
}

uint64_t ResidentKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

void WaitFor(const std::function<bool()>& done, double seconds, const char* what) {
  const int64_t until = NowNs() + static_cast<int64_t>(seconds * 1e9);
  while (!done()) {
    if (NowNs() > until || Interrupted()) Fail("timed out waiting for", what);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ---- roles -----------------------------------------------------------------

// The server: `pairs` pairs (records 1.., field 1), `rounds` values each;
// `rate` values/s, 0 flat out. Waits for every pair to be subscribed and
// for go; wakes the bridge every round.
int RunServer(Control* c, int pairs, int rounds, int rate, const std::string& cache,
              uint32_t ring_kb) {
  if (X_SetupSubscriptionAPI(4, static_cast<uint32_t>(pairs), 30, ring_kb, cache.c_str()) != 0) {
    return 3;
  }
  c->ready = 1;
  for (int p = 1; p <= pairs; ++p) {
    while (X_IsSubscribed(p, 1, 0) != 1) {
      if (c->stop) return 4;
      usleep(1000);
    }
  }
  while (!c->go) usleep(100);
  const int64_t start = NowNs();
  for (int k = 0; k < rounds; ++k) {
    if (rate > 0) {
      const int64_t due = start + static_cast<int64_t>(1e9 * k * pairs / rate);
      while (NowNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (int p = 1; p <= pairs; ++p) {
      uint8_t block[20] = {};
      const double now = static_cast<double>(NowMicros());
      std::memcpy(block, &now, 8);
      const int64_t us = static_cast<int64_t>(now);
      X_ProcessSubscriptionData(_IDANDFT{p, 1}, -21, block,
                                _XUSTS{static_cast<int32_t>(us / 1000000),
                                       static_cast<int32_t>(us % 1000000)});
    }
    X_WakeUpSubscribers();
  }
  c->sent = 1;
  while (!c->stop) usleep(1000);
  X_EndSubscriptionAPI();
  return 0;
}

// The peer: the same values as NDATA of `batch` metrics, published with
// QoS 1 by libmosquitto with as many in flight as the bridge allows.
int RunDirect(Control* c, const std::string& host, int port, int pairs, int rounds, int rate,
              int batch, int window) {
  mosquitto_lib_init();
  mosquitto* client = mosquitto_new(nullptr, true, nullptr);
  std::atomic<int64_t> acknowledged{0};
  mosquitto_user_data_set(client, &acknowledged);
  mosquitto_publish_callback_set(client, [](mosquitto*, void* data, int) {
    ++*static_cast<std::atomic<int64_t>*>(data);
  });
  mosquitto_max_inflight_messages_set(client, 0);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect(client, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS) return 3;
  mosquitto_loop_start(client);
  c->ready = 1;
  while (!c->go) usleep(100);
  const std::string topic = krelsub::bridge::NodeTopic("bench", "NDATA", "direct");
  std::vector<BridgedValue> values(static_cast<size_t>(pairs));
  std::vector<const BridgedValue*> chunk;
  const int64_t start = NowNs();
  int64_t published = 0;
  uint8_t seq = 1;
  for (int k = 0; k < rounds; ++k) {
    if (rate > 0) {
      const int64_t due = start + static_cast<int64_t>(1e9 * k * pairs / rate);
      while (NowNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (int p = 0; p < pairs; ++p) {
      BridgedValue& v = values[static_cast<size_t>(p)];
      const int64_t us = NowMicros();
      const double now = static_cast<double>(us);
      v.record = p + 1;
      v.field = 1;
      v.cache_type = krelsub::bridge::kCacheReal64;
      v.stamp = _XUSTS{static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000)};
      v.bytes.assign(reinterpret_cast<const char*>(&now), 8);
    }
    for (size_t at = 0; at < values.size(); at += static_cast<size_t>(batch)) {
      // The same bound on what is unacknowledged as the bridge's window.
      while ((published - acknowledged) * batch >= window) usleep(20);
      chunk.clear();
      for (size_t i = at; i < std::min(values.size(), at + batch); ++i) chunk.push_back(&values[i]);
      const auto payload = krelsub::bridge::BuildData(static_cast<uint64_t>(NowMicros() / 1000),
                                                      seq++, chunk);
      if (mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), 1, false) != MOSQ_ERR_SUCCESS) {
        return 4;
      }
      ++published;
    }
  }
  while (acknowledged < published && !c->stop) usleep(100);
  c->sent = 1;
  while (!c->stop) usleep(1000);
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return 0;
}

// ---- the consumer --------------------------------------------------------

class Consumer {
 public:
  Consumer(const std::string& host, int port) {
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Consumer*>(self)->OnMessage(m);
    });
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(client_, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS) {
      Fail("the consumer cannot connect");
    }
    mosquitto_subscribe(client_, nullptr, "spBv1.0/bench/#", 1);
    mosquitto_loop_start(client_);
  }
  ~Consumer() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  // Forget what came, and listen to `node`'s data.
  void Expect(const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    node_ = node;
    births_ = 0;
    values_ = 0;
    first_us_ = 0;
    last_us_ = 0;
    latencies_.clear();
    last_value_.clear();
    fault_.clear();
  }
  int64_t values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  int births() {
    std::lock_guard<std::mutex> lock(mutex_);
    return births_;
  }
  // Values/s from the first value's change to the last value held.
  double Rate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_ * 1e6 / static_cast<double>(last_us_ - first_us_);
  }
  double Percentile(double p) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::sort(latencies_.begin(), latencies_.end());
    if (latencies_.empty()) return 0;
    return latencies_[static_cast<size_t>(p * static_cast<double>(latencies_.size() - 1))];
  }
  std::string fault() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fault_;
  }

 private:
  void OnMessage(const mosquitto_message* m) {
    const int64_t now = NowMicros();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string topic = m->topic;
    if (topic != "spBv1.0/bench/NDATA/" + node_) {
      if (topic == "spBv1.0/bench/NBIRTH/" + node_) ++births_;
      return;
    }
    auto* payload = krel__sparkplug__payload__unpack(
        nullptr, static_cast<size_t>(m->payloadlen), static_cast<const uint8_t*>(m->payload));
    if (payload == nullptr) {
      fault_ = "undecodable NDATA";
      return;
    }
    for (size_t i = 0; i < payload->n_metrics; ++i) {
      const auto* metric = payload->metrics[i];
      const double value = metric->double_value;
      const auto sent = static_cast<int64_t>(value);
      double& last = last_value_[metric->alias];
      if (value <= last && fault_.empty()) fault_ = "a value again or out of order";
      last = value;
      if (first_us_ == 0 || sent < first_us_) first_us_ = sent;
      last_us_ = now;
      latencies_.push_back(static_cast<double>(now - sent));
      ++values_;
    }
    krel__sparkplug__payload__free_unpacked(payload, nullptr);
  }

  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::string node_;
  int births_ = 0;
  int64_t values_ = 0;
  int64_t first_us_ = 0, last_us_ = 0;
  std::vector<double> latencies_;
  std::unordered_map<uint64_t, double> last_value_;
  std::string fault_;
};

// ---- runs ------------------------------------------------------------------

struct Figures {
  double rate = 0, p50 = 0, p99 = 0;
};

struct Setup {
  std::string folder;
  int port;
  Consumer* consumer;
  int run = 0;
  // Every IPC prefix a run used, for the check that nothing is left.
  std::vector<std::string> prefixes;
};

// One run through the bridge: a fresh server (its own IPC prefix) and a
// bridge with `extra` options.
Figures RunBridge(Setup* s, const std::vector<std::string>& extra, uint32_t ring_kb, int pairs,
                  int rounds, int rate) {
  const std::string node = "bridge" + std::to_string(++s->run);
  s->prefixes.push_back(UseOwnIpcPrefix(("krbr" + std::to_string(s->run)).c_str()));
  const std::string run_folder = s->folder + "/" + node;
  std::filesystem::create_directories(run_folder + "/cache");
  SharedBlock<Control> control;
  s->consumer->Expect(node);
  const pid_t server = SpawnRole({"--role-server", std::to_string(control.fd()),
                                  std::to_string(pairs), std::to_string(rounds),
                                  std::to_string(rate), run_folder + "/cache",
                                  std::to_string(ring_kb)});
  WaitFor([&] { return control->ready.load() != 0; }, 30, "the server");
  std::vector<std::string> args = {"bridge", "--broker",
                                   "mqtt://127.0.0.1:" + std::to_string(s->port), "--group",
                                   "bench", "--node", node, "--state-dir", run_folder + "/state",
                                   "1-" + std::to_string(pairs) + ":1"};
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t bridge = Spawn(KRELSUB_PATH, args, run_folder + "/bridge.log");
  WaitFor([&] { return s->consumer->births() > 0; }, 30, "the bridge's birth");
  control->go = 1;
  const int64_t total = static_cast<int64_t>(pairs) * rounds;
  WaitFor([&] { return s->consumer->values() >= total; }, 300, "every value through the bridge");
  Figures f{s->consumer->Rate(), s->consumer->Percentile(0.5), s->consumer->Percentile(0.99)};
  if (!s->consumer->fault().empty()) Fail("bridge run", s->consumer->fault());
  StopChild(bridge);
  control->stop = 1;
  int status = 0;
  waitpid(server, &status, 0);
  ForgetRole(server);
  return f;
}

Figures RunDirectPeer(Setup* s, int batch, int window, int pairs, int rounds, int rate) {
  SharedBlock<Control> control;
  s->consumer->Expect("direct");
  const pid_t direct = SpawnRole({"--role-direct", std::to_string(control.fd()),
                                  std::to_string(s->port), std::to_string(pairs),
                                  std::to_string(rounds), std::to_string(rate),
                                  std::to_string(batch), std::to_string(window)});
  WaitFor([&] { return control->ready.load() != 0; }, 30, "the direct publisher");
  control->go = 1;
  const int64_t total = static_cast<int64_t>(pairs) * rounds;
  WaitFor([&] { return s->consumer->values() >= total; }, 300, "every value published directly");
  Figures f{s->consumer->Rate(), s->consumer->Percentile(0.5), s->consumer->Percentile(0.99)};
  if (!s->consumer->fault().empty()) Fail("direct run", s->consumer->fault());
  control->stop = 1;
  int status = 0;
  waitpid(direct, &status, 0);
  ForgetRole(direct);
  return f;
}

// The bridge's memory with 10,000 pairs and a backlog of 1,000,000 values
// that the broker, stopped, never acknowledges.
void MeasureMemory(Setup* s, pid_t broker, const std::vector<std::string>& extra,
                   uint32_t ring_kb, const char* label, bool figures) {
  const std::string node = "memory" + std::to_string(++s->run);
  s->prefixes.push_back(UseOwnIpcPrefix(("krbm" + std::to_string(s->run)).c_str()));
  const std::string run_folder = s->folder + "/" + node;
  std::filesystem::create_directories(run_folder + "/cache");
  SharedBlock<Control> control;
  s->consumer->Expect(node);
  const int rounds = kMemoryBacklog / kMemoryPairs;
  const pid_t server = SpawnRole({"--role-server", std::to_string(control.fd()),
                                  std::to_string(kMemoryPairs), std::to_string(rounds), "0",
                                  run_folder + "/cache", std::to_string(ring_kb)});
  WaitFor([&] { return control->ready.load() != 0; }, 30, "the server");
  std::vector<std::string> args = {"bridge", "--broker",
                                   "mqtt://127.0.0.1:" + std::to_string(s->port), "--group",
                                   "bench", "--node", node, "--state-dir", run_folder + "/state",
                                   "1-" + std::to_string(kMemoryPairs) + ":1"};
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t bridge = Spawn(KRELSUB_PATH, args, run_folder + "/bridge.log");
  WaitFor([&] { return s->consumer->births() > 0; }, 60, "the bridge's birth");
  const uint64_t born = ResidentKiB(bridge, "VmRSS:");
  kill(broker, SIGSTOP);
  control->go = 1;
  WaitFor([&] { return control->sent.load() != 0; }, 600, "a million values sent");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t rss = ResidentKiB(bridge, "VmRSS:");
  const uint64_t peak = ResidentKiB(bridge, "VmHWM:");
  uint64_t queue_bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(run_folder + "/cache")) {
    queue_bytes += std::filesystem::file_size(e.path());
  }
  uint64_t journal_bytes = std::filesystem::file_size(run_folder + "/state/journal");
  std::printf("%-8s bridge memory, %d pairs born: %6.1f MiB resident; with a backlog of %d "
              "values: %6.1f MiB resident (peak %.1f MiB); library queue on disk %.1f MiB, "
              "bridge journal %.1f MiB\n",
              label, kMemoryPairs, born / 1024.0, kMemoryBacklog, rss / 1024.0, peak / 1024.0,
              queue_bytes / 1048576.0, journal_bytes / 1048576.0);
  if (figures) {
    PrintFigure("bridge memory", std::string(label) + "/10000 pairs born", born / 1024.0, "MiB");
    PrintFigure("bridge memory", std::string(label) + "/backlog of 1000000", rss / 1024.0, "MiB");
  }
  kill(broker, SIGCONT);
  StopChild(bridge, SIGKILL);
  control->stop = 1;
  int status = 0;
  waitpid(server, &status, 0);
  ForgetRole(server);
}

// A failed run leaves through Fail() and exit(): its broker, bridges and
// roles are ended and its folder removed on the way out all the same.
std::string g_folder;
void EndEverything() {
  for (auto& slot : g_roles) {
    const pid_t pid = slot.exchange(0);
    if (pid <= 0) continue;
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (!g_folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
  }
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (IsRole(argc, argv)) {
    return RunRole<Control>(argv, [&](const std::string& role, Control* c) {
      if (role == "--role-server" && argc == 8) {
        return RunServer(c, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6],
                         static_cast<uint32_t>(std::strtoul(argv[7], nullptr, 10)));
      }
      if (role == "--role-direct" && argc == 9) {
        return RunDirect(c, "127.0.0.1", std::atoi(argv[3]), std::atoi(argv[4]),
                         std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]),
                         std::atoi(argv[8]));
      }
      return kUnknownRole;
    });
  }
  int flat_values = 200000;
  int paced_seconds = kPacedSeconds;
  bool memory = true;
  bool figures = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--values") == 0 && i + 1 < argc) flat_values = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--skip-memory") == 0) memory = false;
    if (std::strcmp(argv[i], "--figures") == 0) figures = true;
    if (std::strcmp(argv[i], "--paced-seconds") == 0 && i + 1 < argc) {
      paced_seconds = std::max(1, std::atoi(argv[++i]));
    }
  }
  if (access(kMosquitto, X_OK) != 0) {
    std::printf("mosquitto not found: the bridge benchmark is skipped (make test installs it)\n");
    return 0;
  }
  InstallInterruptHandler();
  mosquitto_lib_init();
  TempFolder folder("bridge");
  g_folder = folder.path();
  std::atexit(EndEverything);
  const int port = FreePort();
  {
    std::ofstream conf(folder.path() + "/mosquitto.conf");
    conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence true\n"
         << "persistence_location " << folder.path() << "/\nmax_queued_messages 0\n"
         << "max_inflight_messages 0\nset_tcp_nodelay true\n";
  }
  const pid_t broker = Spawn(kMosquitto, {"-c", folder.path() + "/mosquitto.conf"},
                             folder.path() + "/mosquitto.log");
  WaitFor([&] { return Accepts(port); }, 10, "mosquitto");
  std::vector<std::string> prefixes;
  {
    Consumer consumer("127.0.0.1", port);
    Setup s{folder.path(), port, &consumer, 0, {}};
    const int rounds = flat_values / kFlatPairs;
    const int paced_rounds = kPacedRate * paced_seconds / kFlatPairs;
    // The server's ring: the configuration file's default, which a burst
    // like this one overflows within milliseconds, so that from then on
    // every value goes through the overflow file; and, tuned, a ring that
    // holds the whole burst.
    struct Config {
      const char* name;
      std::vector<std::string> extra;
      int batch, window;
      uint32_t ring_kb;
    };
    const std::vector<std::string> tuned_flags{"--batch", "1024", "--window", "50000"};
    const Config configs[] = {{"default", {}, 256, 10000, kDefaultRingKb},
                              {"tuned", tuned_flags, 1024, 50000, kDefaultRingKb},
                              {"tuned+ring", tuned_flags, 1024, 50000, kBurstRingKb}};
    std::printf("%d values (%d pairs) flat out; latency at %d values/s for %d s\n",
                kFlatPairs * rounds, kFlatPairs, kPacedRate, paced_seconds);
    for (const Config& c : configs) {
      const Figures bridge = RunBridge(&s, c.extra, c.ring_kb, kFlatPairs, rounds, 0);
      const Figures direct = RunDirectPeer(&s, c.batch, c.window, kFlatPairs, rounds, 0);
      const Figures bridge_paced =
          RunBridge(&s, c.extra, c.ring_kb, kFlatPairs, paced_rounds, kPacedRate);
      const Figures direct_paced =
          RunDirectPeer(&s, c.batch, c.window, kFlatPairs, paced_rounds, kPacedRate);
      std::printf("%-8s values/s: bridge %9.0f, direct libmosquitto QoS 1 (%d a message) %9.0f, "
                  "ratio %.2fx\n",
                  c.name, bridge.rate, c.batch, direct.rate, bridge.rate / direct.rate);
      std::printf("%-8s latency us: bridge p50 %6.0f p99 %6.0f, direct p50 %6.0f p99 %6.0f, "
                  "ratio p50 %.2fx p99 %.2fx\n",
                  c.name, bridge_paced.p50, bridge_paced.p99, direct_paced.p50, direct_paced.p99,
                  bridge_paced.p50 / direct_paced.p50, bridge_paced.p99 / direct_paced.p99);
      if (figures) {
        const std::string peer = std::string("direct libmosquitto/") + c.name;
        PrintFigure("bridge values/s", c.name, bridge.rate, "values/s", peer, direct.rate);
        PrintFigure("bridge latency p50", c.name, bridge_paced.p50, "us", peer, direct_paced.p50);
        PrintFigure("bridge latency p99", c.name, bridge_paced.p99, "us", peer, direct_paced.p99);
      }
      std::fflush(stdout);
    }
    if (memory) {
      for (const Config& c : configs) {
        if (c.ring_kb == kDefaultRingKb) {
          MeasureMemory(&s, broker, c.extra, c.ring_kb, c.name, figures);
        }
      }
    }
    prefixes = s.prefixes;
  }
  StopChild(broker);
  mosquitto_lib_cleanup();
  bool ok = true;
  for (const std::string& prefix : prefixes) ok = EndRuns(ok, "bridge_bench", prefix);
  return ok ? 0 : 1;
}
