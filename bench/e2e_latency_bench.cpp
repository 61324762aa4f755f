// End-to-end latency between real processes: one server, N subscribers
// (N = 1, 8, 64), each holding 1,000 records x 4 fields (4,000 pairs),
// the same 4,000 for all ("shared") or 4,000 of its own ("disjoint").
// The server makes one change at a time at a moderate rate (at most one
// every 200 us, and never before every interested subscriber has the last
// one); shared, the change concerns all N subscribers, disjoint, one of
// them in turn. A sample is the time from the server's stamp, taken just
// before it makes the change, to the moment the subscriber holds the
// changed pair: for the library, X_WaitForUpdate returned and the pair is
// in what X_GetChangedFields gave. Figures: p50, p99 and p99.9 over every
// subscriber's samples.
//
// The same workload, in the same run, through:
//   - ZeroMQ PUB/SUB over ipc://, one message per change, each subscriber
//     subscribed to the prefix of each of its 4,000 pairs;
//   - Unix-domain datagrams: the server sends each change to each
//     interested subscriber's socket;
//   - the floor: a raw futex wake of a shared word (one word for shared,
//     one per subscriber for disjoint), nothing else;
//   - the library and the raw futex taking turns, change by change, in one
//     set of processes ("alt"): the ratio to the floor comes from these,
//     since runs measured apart differ by where the scheduler put them;
//   - with the optional spin on (KREL_WAIT_SPIN_US, one subscriber only:
//     more spinning processes than idle cores measure the scheduler),
//     against a busy-poll of a shared word.
// The library runs in the default configuration (no KREL_LOGS_PATH) and
// tuned (KREL_LOGS_PATH set, levels off).
//
// Checked: every subscriber gets every change meant for it, the pair it
// gets is the pair changed, and nothing it does not hold.
//
//   build/bench/e2e_latency_bench [--count CHANGES] [--only LABEL] [--json] [--figures]
//                                 [--max-subscribers N]
//   (labels: default/shared/8, zmq/disjoint/64, futex/shared/1, spin/..., poll/...)
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "bench_procs.h"
#include "fanout_shared.h"
#include "figure_lines.h"
#include "latency_peers.h"
#include "library_calls.h"

using namespace krel::bench;
using namespace krel::bench::latency;
using fanout::GlobalIndexOf;
using fanout::Layout;
using fanout::LayoutName;
using fanout::FirstPairOf;
using fanout::PairOf;
using fanout::SubscribeItsPairs;

namespace {

constexpr int kPairs = fanout::kPairsPerSubscriber;
constexpr int kMaxSubscribers = fanout::kMaxSubscribers;
constexpr int kMaxChanges = 20000;
constexpr int64_t kPeriodNs = 200000;
constexpr double kRoleTimeoutS = 60.0;
constexpr int kStride = fanout::kStride;
// The spin given to the library's wait when the spin is on: longer than a
// period, so that the subscriber is still spinning when the next change
// comes, as the busy-poll always is.
constexpr char kSpinMicroseconds[] = "2000";

// kAlternating: each subscriber's changes by the raw futex word and by the
// library in turn, in the same processes (see GoesByWord).
enum class Mechanism { kLibrary, kZmq, kDatagram, kFutex, kLibrarySpin, kBusyPoll, kAlternating };

const char* MechanismName(Mechanism m) {
  switch (m) {
    case Mechanism::kLibrary: return "library";
    case Mechanism::kZmq: return "zmq";
    case Mechanism::kDatagram: return "datagram";
    case Mechanism::kFutex: return "futex";
    case Mechanism::kLibrarySpin: return "spin";
    case Mechanism::kBusyPoll: return "poll";
    case Mechanism::kAlternating: return "alternating";
  }
  return "";
}

struct alignas(64) SubscriberSlot {
  // its wake word (futex and busy-poll, disjoint)
  std::atomic<uint32_t> word;
  int32_t failed;
  char error[160];
  int32_t samples;
  // its resident memory (VmRSS) while it still held its pairs
  int64_t rss_kb;
  int32_t latency_ns[kMaxChanges];
  // the path of each sample: 0 the raw futex, 1 the library (alternating)
  uint8_t path[kMaxChanges];
};

struct Control {
  alignas(64) std::atomic<uint32_t> shared_word;
  alignas(64) std::atomic<uint32_t> acks;
  alignas(64) std::atomic<int> server_ready;
  std::atomic<int> subscribers_ready;
  std::atomic<int> hello_seen;
  std::atomic<uint32_t> start;
  // the change in flight: its number, its pair and when it began
  alignas(64) std::atomic<uint32_t> number;
  std::atomic<int32_t> global_pair;
  std::atomic<int64_t> stamp_ns;
  std::atomic<int> stop;
  std::atomic<int> finished;
  // the server's resident memory at the end, and the library's region
  int64_t server_rss_kb;
  int64_t region_bytes;
  SubscriberSlot subscribers[kMaxSubscribers];
};

// This process's resident memory in KiB (VmRSS), 0 when unreadable.
int64_t ResidentKb() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long long kb = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %lld kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb;
}

void Report(SubscriberSlot* slot, const std::string& text) {
  if (slot->failed) return;
  slot->failed = 1;
  std::snprintf(slot->error, sizeof slot->error, "%s", text.c_str());
}

// Who change `number` concerns (-1: every subscriber) and its pair.
void ChangeOf(Layout layout, int subscribers, uint32_t number, int* subscriber, int* pair) {
  const int local = static_cast<int>((static_cast<int64_t>(number) * kStride) % kPairs);
  if (layout == Layout::kShared) {
    *subscriber = -1;
    *pair = local;
  } else {
    *subscriber = static_cast<int>(number % static_cast<uint32_t>(subscribers));
    *pair = *subscriber * kPairs + local;
  }
}

// ---- the subscriber ------------------------------------------------------

// Called by each subscriber when it holds change `number` (read from the
// wire or from the control block): checks it, stores the sample, counts
// the acknowledgement and wakes the server when it is the last.
void Took(Control* control, SubscriberSlot* slot, int index, Layout layout, int subscribers,
          uint32_t number, int global_pair, uint8_t path = 0) {
  const int64_t now = NowNs();
  if (number != control->number.load()) {
    return Report(slot, "got change " + std::to_string(number) + " while " +
                            std::to_string(control->number.load()) + " was in flight");
  }
  int meant_for = 0, pair = 0;
  ChangeOf(layout, subscribers, number, &meant_for, &pair);
  if (pair != global_pair || (meant_for >= 0 && meant_for != index)) {
    return Report(slot, "got a pair that was not changed for it");
  }
  if (slot->samples < kMaxChanges) {
    slot->path[slot->samples] = path;
    slot->latency_ns[slot->samples++] = static_cast<int32_t>(
        std::min<int64_t>(now - control->stamp_ns.load(), INT32_MAX));
  }
  const uint32_t interested = meant_for < 0 ? static_cast<uint32_t>(subscribers) : 1;
  if (control->acks.fetch_add(1) + 1 == interested) FutexWakeAll(&control->acks);
}

void RunLibrarySubscriber(Control* control, SubscriberSlot* slot, int index, Layout layout,
                          int subscribers) {
  const int32_t handle = SubscribeItsPairs(layout, index, "e2e" + std::to_string(index));
  const int first = FirstPairOf(layout, index);
  control->subscribers_ready.fetch_add(1);
  while (!control->stop.load() && !slot->failed) {
    const int32_t waited = X_WaitForUpdate(handle, 100);
    if (waited == -2042) continue;
    if (waited != 0) return Report(slot, "X_WaitForUpdate " + std::to_string(waited));
    _IDANDFT* pairs = nullptr;
    int16_t* codes = nullptr;
    int32_t count = 0;
    const int32_t result = X_GetChangedFields(handle, &pairs, &count, &codes);
    if (result != 0) return Report(slot, "X_GetChangedFields " + std::to_string(result));
    // One change is in flight at a time, so a collect holds at most one
    // pair (none after a wake-up whose pair an earlier collect took).
    if (count > 1) Report(slot, "a collect held more than the change in flight");
    for (int32_t i = 0; i < count && !slot->failed; ++i) {
      const int global = GlobalIndexOf(pairs[i]);
      if (global < first || global >= first + kPairs) Report(slot, "a pair it does not hold");
      Took(control, slot, index, layout, subscribers, control->number.load(), global);
    }
    if (count > 0) {
      X_FreeDataBuffer(handle, pairs);
      X_FreeDataBuffer(handle, codes);
    }
  }
  slot->rss_kb = ResidentKb();
  X_Unsubscribe(handle);
}

// Waits, 100 ms at a time, until `word` holds `number` or the run stops;
// true when it does.
bool AwaitWord(Control* control, std::atomic<uint32_t>* word, uint32_t number) {
  for (uint32_t now; (now = word->load()) != number;) {
    if (control->stop.load()) return false;
    timespec limit{0, 100000000};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, now, &limit, nullptr, 0);
  }
  return true;
}

// Whether change `number` of an alternating run goes by the raw futex word
// (else by the library). Each subscriber's own changes take turns: shared,
// every change is everyone's, so odd ones go by the word; disjoint, the
// changes of one subscriber are `subscribers` apart, so they take turns by
// number / subscribers. By number alone, with an even count of
// subscribers, every change of an even-numbered subscriber would go by the
// library and every one of an odd-numbered subscriber by the word: the two
// paths measured in different processes after all.
bool GoesByWord(Layout layout, int subscribers, uint32_t number) {
  const uint32_t turn =
      layout == Layout::kShared ? number : number / static_cast<uint32_t>(subscribers);
  return turn % 2 == 1;
}

// The number of the next change meant for subscriber `index` after
// `number`.
uint32_t NextFor(Layout layout, int subscribers, int index, uint32_t number) {
  uint32_t next = number + 1;
  while (layout == Layout::kDisjoint && next % static_cast<uint32_t>(subscribers) !=
                                            static_cast<uint32_t>(index)) {
    ++next;
  }
  return next;
}

// The library and the raw futex taking turns in one set of processes, so
// that their ratio does not depend on where the scheduler placed the
// processes of one run and of another (which moves p50 several-fold on a
// shared machine). Each subscriber's changes come by the futex word and by
// the library in turn (GoesByWord); the library's are waited for with
// X_WaitForUpdate and collected.
void RunAlternatingSubscriber(Control* control, SubscriberSlot* slot, int index, Layout layout,
                              int subscribers) {
  const int32_t handle = SubscribeItsPairs(layout, index, "e2e" + std::to_string(index));
  const int first = FirstPairOf(layout, index);
  std::atomic<uint32_t>* word = layout == Layout::kShared ? &control->shared_word : &slot->word;
  control->subscribers_ready.fetch_add(1);
  for (uint32_t number = NextFor(layout, subscribers, index, 0);
       !control->stop.load() && !slot->failed;
       number = NextFor(layout, subscribers, index, number)) {
    if (GoesByWord(layout, subscribers, number)) {
      if (!AwaitWord(control, word, number)) break;
      int meant_for = 0, pair = 0;
      ChangeOf(layout, subscribers, number, &meant_for, &pair);
      Took(control, slot, index, layout, subscribers, number, pair, 0);
      continue;
    }
    for (bool got = false; !got && !control->stop.load() && !slot->failed;) {
      const int32_t waited = X_WaitForUpdate(handle, 100);
      if (waited == -2042) continue;
      if (waited != 0) return Report(slot, "X_WaitForUpdate " + std::to_string(waited));
      _IDANDFT* pairs = nullptr;
      int16_t* codes = nullptr;
      int32_t count = 0;
      if (X_GetChangedFields(handle, &pairs, &count, &codes) != 0) {
        return Report(slot, "X_GetChangedFields");
      }
      if (count > 1) Report(slot, "a collect held more than the change in flight");
      for (int32_t i = 0; i < count && !slot->failed; ++i) {
        const int global = GlobalIndexOf(pairs[i]);
        if (global < first || global >= first + kPairs) Report(slot, "a pair it does not hold");
        Took(control, slot, index, layout, subscribers, number, global, 1);
        got = true;
      }
      if (count > 0) {
        X_FreeDataBuffer(handle, pairs);
        X_FreeDataBuffer(handle, codes);
      }
    }
  }
  slot->rss_kb = ResidentKb();
  X_Unsubscribe(handle);
}

// Futex and busy-poll: the word holds the number of the last change.
void RunWordSubscriber(Control* control, SubscriberSlot* slot, int index, Layout layout,
                       int subscribers, bool poll) {
  std::atomic<uint32_t>* word = layout == Layout::kShared ? &control->shared_word : &slot->word;
  control->subscribers_ready.fetch_add(1);
  uint32_t seen = 0;
  while (!slot->failed) {
    uint32_t now = word->load();
    if (poll) {
      while (now == seen && !control->stop.load(std::memory_order_relaxed)) {
        __builtin_ia32_pause();
        now = word->load();
      }
    } else {
      // Bounded waits: the end wakes the word without changing it.
      while (now == seen && !control->stop.load()) {
        timespec limit{0, 100000000};
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, seen, &limit, nullptr,
                0);
        now = word->load();
      }
    }
    if (now == seen) break;  // stopped
    seen = now;
    int meant_for = 0, pair = 0;
    ChangeOf(layout, subscribers, now, &meant_for, &pair);
    Took(control, slot, index, layout, subscribers, now, pair);
  }
  slot->rss_kb = ResidentKb();
}

template <typename Receiver>
void RunMessageSubscriber(Control* control, SubscriberSlot* slot, int index, Layout layout,
                          int subscribers, Receiver* receiver) {
  const int first = FirstPairOf(layout, index);
  bool hello = false;
  while (!slot->failed) {
    WireChange change{};
    if (!receiver->Receive(&change)) {
      if (control->stop.load()) break;
      continue;
    }
    if (change.kind == 'H') {
      if (!hello) control->hello_seen.fetch_add(1);
      hello = true;
      continue;
    }
    if (change.number == 0) break;
    const int global = GlobalIndexOf(_IDANDFT{change.record, change.field});
    if (global < first || global >= first + kPairs) return Report(slot, "a pair it does not hold");
    Took(control, slot, index, layout, subscribers, change.number, global);
  }
  slot->rss_kb = ResidentKb();
}

int RunSubscriber(Control* control, Mechanism mechanism, Layout layout, int subscribers,
                  int index, const std::string& where) {
  SubscriberSlot* slot = &control->subscribers[index];
  switch (mechanism) {
    case Mechanism::kLibrary:
    case Mechanism::kLibrarySpin:
      RunLibrarySubscriber(control, slot, index, layout, subscribers);
      break;
    case Mechanism::kAlternating:
      RunAlternatingSubscriber(control, slot, index, layout, subscribers);
      break;
    case Mechanism::kFutex:
    case Mechanism::kBusyPoll:
      RunWordSubscriber(control, slot, index, layout, subscribers,
                        mechanism == Mechanism::kBusyPoll);
      break;
    case Mechanism::kDatagram: {
      DatagramReceiver receiver(where, index);
      control->subscribers_ready.fetch_add(1);
      RunMessageSubscriber(control, slot, index, layout, subscribers, &receiver);
      break;
    }
    case Mechanism::kZmq: {
#ifdef KREL_HAVE_ZMQ
      ZmqSocket socket(ZMQ_SUB);
      socket.Connect(where);
      const int first = FirstPairOf(layout, index);
      for (int i = 0; i < kPairs; ++i) {
        const _IDANDFT pair = PairOf(first + i);
        WireChange topic{'D', pair.RecordId, pair.FieldTag, 0};
        socket.Subscribe(&topic, kTopicBytes);
      }
      // Subscribed last: the first hello proves every topic has arrived.
      socket.Subscribe("H", 1);
      WireChange end{'D', 0, 0, 0};
      socket.Subscribe(&end, kTopicBytes);
      control->subscribers_ready.fetch_add(1);
      RunMessageSubscriber(control, slot, index, layout, subscribers, &socket);
#endif
      break;
    }
  }
  if (slot->rss_kb == 0) slot->rss_kb = ResidentKb();
  control->finished.fetch_add(1);
  return slot->failed ? 1 : 0;
}

// ---- the server ----------------------------------------------------------

// Sends change `number` by the mechanism; `stamp` is already stored.
class Notifier {
 public:
  Notifier(Control* control, Mechanism mechanism, Layout layout, int subscribers,
           const std::string& where)
      : control_(control), mechanism_(mechanism), layout_(layout), subscribers_(subscribers),
        where_(where) {
    if (mechanism == Mechanism::kDatagram) {
      datagram_ = std::make_unique<DatagramSender>(where, subscribers);
    }
#ifdef KREL_HAVE_ZMQ
    if (mechanism == Mechanism::kZmq) {
      zmq_ = std::make_unique<ZmqSocket>(ZMQ_PUB);
      zmq_->Bind(where);
    }
#endif
  }

  // ZeroMQ drops what is published before a subscription has arrived:
  // says hello until every subscriber has heard it.
  void Greet() {
#ifdef KREL_HAVE_ZMQ
    if (!zmq_) return;
    const int64_t deadline = NowNs() + static_cast<int64_t>(kRoleTimeoutS * 1e9);
    while (control_->hello_seen.load() < subscribers_) {
      const WireChange hello{'H', 0, 0, 0};
      zmq_->Send(hello);
      usleep(1000);
      if (NowNs() > deadline) Fail("publisher: the subscribers never heard hello");
    }
#endif
  }

  void Send(uint32_t number, int subscriber, int global_pair) {
    const _IDANDFT pair = PairOf(global_pair);
    const WireChange change{'D', pair.RecordId, pair.FieldTag, number};
    Mechanism path = mechanism_;
    if (path == Mechanism::kAlternating) {
      path = GoesByWord(layout_, subscribers_, number) ? Mechanism::kFutex : Mechanism::kLibrary;
    }
    switch (path) {
      case Mechanism::kAlternating:
        break;
      case Mechanism::kLibrary:
      case Mechanism::kLibrarySpin: {
        value_.value = static_cast<int32_t>(number);
        if (X_ProcessSubscriptionData(pair, -19, &value_, _XUSTS{1700000000, 0}) != 0) {
          Fail("X_ProcessSubscriptionData");
        }
        X_WakeUpSubscribers();
        break;
      }
      case Mechanism::kFutex:
      case Mechanism::kBusyPoll: {
        std::atomic<uint32_t>* word = subscriber < 0 ? &control_->shared_word
                                                     : &control_->subscribers[subscriber].word;
        word->store(number);
        if (path == Mechanism::kFutex) FutexWakeAll(word);
        break;
      }
      case Mechanism::kDatagram:
        for (int k = 0; k < subscribers_; ++k) {
          if (subscriber < 0 || subscriber == k) datagram_->Send(k, change);
        }
        break;
      case Mechanism::kZmq:
#ifdef KREL_HAVE_ZMQ
        zmq_->Send(change);
#endif
        break;
    }
  }

  // Ends every subscriber's loop.
  void End() {
    control_->stop.store(1);
    const WireChange end{'D', 0, 0, 0};
    switch (mechanism_) {
      case Mechanism::kLibrary:
      case Mechanism::kLibrarySpin:
        break;  // they wait with a short time-out
      case Mechanism::kAlternating:
      case Mechanism::kFutex:
      case Mechanism::kBusyPoll:
        FutexWakeAll(&control_->shared_word);
        for (int k = 0; k < subscribers_; ++k) FutexWakeAll(&control_->subscribers[k].word);
        break;
      case Mechanism::kDatagram:
        for (int k = 0; k < subscribers_; ++k) datagram_->Send(k, end);
        break;
      case Mechanism::kZmq:
#ifdef KREL_HAVE_ZMQ
        zmq_->Send(end);
#endif
        break;
    }
  }

 private:
  Control* control_;
  Mechanism mechanism_;
  Layout layout_;
  int subscribers_;
  std::string where_;
  std::unique_ptr<DatagramSender> datagram_;
#ifdef KREL_HAVE_ZMQ
  std::unique_ptr<ZmqSocket> zmq_;
#endif
  LongValue value_{0, 1, 0, _XUSTS{7, 0}};
};

int RunServer(Control* control, Mechanism mechanism, Layout layout, int subscribers, int count,
              const std::string& where) {
  const bool library = mechanism == Mechanism::kLibrary || mechanism == Mechanism::kLibrarySpin ||
                       mechanism == Mechanism::kAlternating;
  if (library && X_SetupSubscriptionAPI(static_cast<uint32_t>(subscribers + 4), kPairs, 30, 1024,
                                        where.c_str()) != 0) {
    Fail("X_SetupSubscriptionAPI");
  }
  Notifier notifier(control, mechanism, layout, subscribers, where);
  control->server_ready.store(1);
  if (!AwaitAtLeast(control->start, 1u, kRoleTimeoutS)) Fail("server: no start");
  notifier.Greet();
  int64_t next_ns = NowNs();
  for (uint32_t number = 1; number <= static_cast<uint32_t>(count); ++number) {
    int subscriber = 0, pair = 0;
    ChangeOf(layout, subscribers, number, &subscriber, &pair);
    const uint32_t interested = subscriber < 0 ? static_cast<uint32_t>(subscribers) : 1;
    control->acks.store(0);
    control->global_pair.store(pair);
    control->number.store(number);
    control->stamp_ns.store(NowNs());
    notifier.Send(number, subscriber, pair);
    const int64_t deadline = NowNs() + static_cast<int64_t>(5e9);
    for (uint32_t acks; (acks = control->acks.load()) < interested;) {
      if (NowNs() > deadline) Fail("server: a change was never acknowledged");
      timespec limit{0, 1000000};
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&control->acks), FUTEX_WAIT, acks, &limit,
              nullptr, 0);
    }
    next_ns += kPeriodNs;
    const int64_t now = NowNs();
    if (next_ns > now) {
      const timespec pause{0, static_cast<long>(next_ns - now)};
      nanosleep(&pause, nullptr);
    } else {
      next_ns = now;
    }
  }
  control->server_rss_kb = ResidentKb();
  if (library) {
    tagKrelSubscriptionInfo info{};
    if (X_GetSubscriptionInfo(&info) == 0) control->region_bytes = info.TotalReservedMem;
  }
  notifier.End();
  if (library) {
    // Stay until they have unsubscribed: ending the region under them is
    // not what is measured.
    AwaitAtLeast(control->finished, subscribers, kRoleTimeoutS);
    X_EndSubscriptionAPI();
  }
  return 0;
}

// ---- the top process -----------------------------------------------------

struct Percentiles {
  bool ok = false;
  double p50_us = 0, p99_us = 0, p999_us = 0;
  size_t samples = 0;
  // resident memory: the server's, the largest subscriber's; the region
  double server_rss_mib = 0, subscriber_rss_mib = 0, region_mib = 0;
};

// Fills `parts` from one run: parts[0] every sample, or, alternating, the
// raw futex's; parts[1] the library's (alternating only).
Percentiles FromSamples(std::vector<int64_t>& samples) {
  Percentiles p;
  p.ok = true;
  p.samples = samples.size();
  p.p50_us = Percentile(samples, 0.50) / 1000.0;
  p.p99_us = Percentile(samples, 0.99) / 1000.0;
  p.p999_us = Percentile(samples, 0.999) / 1000.0;
  return p;
}

void RunOnce(SharedBlock<Control>& control, Mechanism mechanism, Layout layout, int subscribers,
             int count, const std::string& folder, Percentiles parts[2]) {
  parts[0] = parts[1] = Percentiles{};
  control.Clear();
  static int run = 0;
  const std::string tag = std::to_string(getpid()) + "." + std::to_string(++run);
  const std::string where = mechanism == Mechanism::kZmq ? "ipc://" + folder + "/e2e" + tag
                            : mechanism == Mechanism::kDatagram ? tag
                                                                : folder;
  const std::string fd = std::to_string(control.fd());
  const std::string m = std::to_string(static_cast<int>(mechanism));
  const std::string l = std::to_string(static_cast<int>(layout));
  const std::string n = std::to_string(subscribers);
  std::vector<pid_t> roles;
  std::vector<std::string> names{"server"};
  roles.push_back(SpawnRole({"--role-server", fd, m, l, n, std::to_string(count), where}));
  Percentiles result;
  if (!AwaitRolesReady(control->server_ready, 1, kRoleTimeoutS)) {
    KillRoles(roles);
    return;
  }
  for (int k = 0; k < subscribers; ++k) {
    roles.push_back(SpawnRole({"--role-subscriber", fd, m, l, n, std::to_string(k), where}));
    names.push_back("subscriber " + std::to_string(k));
  }
  if (!AwaitRolesReady(control->subscribers_ready, subscribers, kRoleTimeoutS)) {
    KillRoles(roles);
    return;
  }
  control->start.store(1);
  bool ok = AwaitRoles(roles, names);
  std::vector<int64_t> samples, by_path[2];
  for (int k = 0; k < subscribers; ++k) {
    const SubscriberSlot& slot = control->subscribers[k];
    if (slot.failed) {
      std::fprintf(stderr, "%s subscriber %d: %s\n", MechanismName(mechanism), k, slot.error);
      ok = false;
    }
    samples.insert(samples.end(), slot.latency_ns, slot.latency_ns + slot.samples);
    for (int i = 0; i < slot.samples; ++i) by_path[slot.path[i] & 1].push_back(slot.latency_ns[i]);
    result.subscriber_rss_mib =
        std::max(result.subscriber_rss_mib, static_cast<double>(slot.rss_kb) / 1024.0);
  }
  result.server_rss_mib = static_cast<double>(control->server_rss_kb) / 1024.0;
  result.region_mib = static_cast<double>(control->region_bytes) / (1024.0 * 1024.0);
  const size_t wanted = layout == Layout::kShared ? static_cast<size_t>(count) * subscribers
                                                  : static_cast<size_t>(count);
  if (ok && samples.size() != wanted) {
    std::fprintf(stderr, "%s: %zu samples of %zu changes\n", MechanismName(mechanism),
                 samples.size(), wanted);
    ok = false;
  }
  if (!ok) return;
  const bool alternating = mechanism == Mechanism::kAlternating;
  for (int part = 0; part < (alternating ? 2 : 1); ++part) {
    parts[part] = FromSamples(alternating ? by_path[part] : samples);
    parts[part].server_rss_mib = result.server_rss_mib;
    parts[part].subscriber_rss_mib = result.subscriber_rss_mib;
    parts[part].region_mib = result.region_mib;
  }
}

struct Row {
  std::string mechanism;  // "library default", "zmq", ...
  std::string label;      // "default/shared/8"
  Layout layout;
  int subscribers;
  Percentiles figures;
};

bool ZmqBuilt() {
#ifdef KREL_HAVE_ZMQ
  return true;
#else
  return false;
#endif
}

bool StartsWith(const std::string& text, const char* start) {
  return text.rfind(start, 0) == 0;
}

// The label of the floor a row's p50 is divided by: for the library, the
// raw futex rounds of the same alternating run; for the spin, the
// busy-poll; for the peers, the raw futex; none for the library's own
// runs (a ratio across runs measures placement, see above) and the floors.
std::string FloorOf(const Row& r, const std::string& where) {
  if (StartsWith(r.label, "altlib-")) return "altfutex-" + r.label.substr(7);
  if (StartsWith(r.label, "spin-")) return "poll/" + where;
  if (StartsWith(r.label, "zmq/") || StartsWith(r.label, "datagram/")) return "futex/" + where;
  return "";
}

const Row* Find(const std::vector<Row>& rows, const std::string& label) {
  for (const Row& r : rows) {
    if (r.label == label && r.figures.ok) return &r;
  }
  return nullptr;
}

void PrintTable(const std::vector<Row>& rows, int count) {
  std::printf("end-to-end latency: %d pairs per subscriber, %d changes per run, one in flight, "
              "at most one per %lld us\n\n",
              kPairs, count, static_cast<long long>(kPeriodNs / 1000));
  std::printf("%-20s %-9s %5s %10s %10s %10s %9s %12s %12s\n", "mechanism", "layout", "subs",
              "p50 us", "p99 us", "p99.9 us", "samples", "p50/floor", "zmq/this");
  for (const Row& r : rows) {
    const std::string where = std::string(LayoutName(r.layout)) + "/" +
                              std::to_string(r.subscribers);
    std::printf("%-20s %-9s %5d ", r.mechanism.c_str(), LayoutName(r.layout), r.subscribers);
    if (!r.figures.ok) {
      std::printf("%10s\n", r.mechanism == "zmq" ? "skipped: not installed" : "failed");
      continue;
    }
    std::printf("%10.2f %10.2f %10.2f %9zu", r.figures.p50_us, r.figures.p99_us,
                r.figures.p999_us, r.figures.samples);
    const Row* floor = Find(rows, FloorOf(r, where));
    if (floor != nullptr) {
      std::printf(" %11.2fx", r.figures.p50_us / floor->figures.p50_us);
    } else {
      std::printf(" %12s", "");
    }
    const Row* zmq = Find(rows, "zmq/" + where);
    if (zmq != nullptr && r.mechanism.rfind("library", 0) == 0) {
      std::printf(" %11.2fx", zmq->figures.p50_us / r.figures.p50_us);
    }
    std::printf("\n");
  }
  std::printf("\nresident memory (VmRSS, MiB; shared pages it touched included) at the end of "
              "each run\n%-18s %-9s %5s %12s %16s %12s\n",
              "mechanism", "layout", "subs", "server", "subscriber max", "region");
  for (const Row& r : rows) {
    if (!r.figures.ok) continue;
    std::printf("%-18s %-9s %5d %12.1f %16.1f", r.mechanism.c_str(), LayoutName(r.layout),
                r.subscribers, r.figures.server_rss_mib, r.figures.subscriber_rss_mib);
    if (r.figures.region_mib > 0) {
      std::printf(" %12.1f\n", r.figures.region_mib);
    } else {
      std::printf(" %12s\n", "-");
    }
  }
  std::printf("\np50/floor: alt library over the raw futex rounds of the same alternating run "
              "(the target's ratio); spin over the busy-poll; ZeroMQ and datagrams over the raw "
              "futex run; zmq/this: ZeroMQ's p50 over the library's\n"
              "targets: library p50 <= 1.2x the raw futex; ZeroMQ's p50 >= 3x the library's\n");
}

void PrintFigures(const std::vector<Row>& rows) {
  const char* q_names[] = {"p50", "p99", "p99.9"};
  auto quantile = [](const Row& r, int q) {
    return q == 0 ? r.figures.p50_us : q == 1 ? r.figures.p99_us : r.figures.p999_us;
  };
  for (const Row& r : rows) {
    if (!r.figures.ok) continue;
    const std::string where = std::string(LayoutName(r.layout)) + "/" +
                              std::to_string(r.subscribers);
    // The library's own runs, beside ZeroMQ's and the datagrams' runs.
    const bool library_run = StartsWith(r.label, "default/") || StartsWith(r.label, "tuned/");
    const std::string floor_label = FloorOf(r, where);
    const Row* floor = floor_label.empty() ? nullptr : Find(rows, floor_label);
    for (int q = 0; q < 3; ++q) {
      const std::string group = std::string("e2e latency ") + q_names[q];
      if (StartsWith(r.label, "altlib-") || StartsWith(r.label, "spin-")) {
        PrintFigure(group, r.label, quantile(r, q), "us", floor_label,
                    floor ? quantile(*floor, q) : 0);
      } else {
        PrintFigure(group, r.label, quantile(r, q), "us");
      }
      if (!library_run) continue;
      for (const char* peer : {"zmq", "datagram"}) {
        const std::string peer_label = std::string(peer) + "/" + where;
        const Row* p = Find(rows, peer_label);
        PrintFigure(group + " vs " + peer, r.label, quantile(r, q), "us", peer_label,
                    p ? quantile(*p, q) : 0);
      }
    }
    if (StartsWith(r.label, "spin-") || StartsWith(r.label, "poll/") ||
        StartsWith(r.label, "alt")) {
      continue;
    }
    // Memory: the library beside ZeroMQ; the peers as figures of their own.
    const Row* zmq = library_run ? Find(rows, "zmq/" + where) : nullptr;
    const std::string peer = library_run ? "zmq/" + where : "-";
    PrintFigure("memory server", r.label, r.figures.server_rss_mib, "MiB", peer,
                zmq ? zmq->figures.server_rss_mib : 0);
    PrintFigure("memory subscriber", r.label, r.figures.subscriber_rss_mib, "MiB", peer,
                zmq ? zmq->figures.subscriber_rss_mib : 0);
    if (r.figures.region_mib > 0) PrintFigure("memory region", r.label, r.figures.region_mib, "MiB");
  }
}

void PrintJson(const std::vector<Row>& rows, int count) {
  std::printf("{\"benchmark\": \"e2e_latency\", \"changes_per_run\": %d, \"pairs_per_subscriber\": "
              "%d, \"period_us\": %lld, \"results\": [",
              count, kPairs, static_cast<long long>(kPeriodNs / 1000));
  bool first = true;
  for (const Row& r : rows) {
    std::printf("%s\n  {\"mechanism\": \"%s\", \"label\": \"%s\", \"layout\": \"%s\", "
                "\"subscribers\": %d, ",
                first ? "" : ",", r.mechanism.c_str(), r.label.c_str(), LayoutName(r.layout),
                r.subscribers);
    first = false;
    if (r.figures.ok) {
      std::printf("\"p50_us\": %.3f, \"p99_us\": %.3f, \"p999_us\": %.3f, \"samples\": %zu, "
                  "\"server_rss_mib\": %.2f, \"subscriber_rss_mib\": %.2f, "
                  "\"region_mib\": %.2f}",
                  r.figures.p50_us, r.figures.p99_us, r.figures.p999_us, r.figures.samples,
                  r.figures.server_rss_mib, r.figures.subscriber_rss_mib, r.figures.region_mib);
    } else {
      std::printf("\"skipped\": \"%s\"}", r.mechanism == "zmq" ? "not installed" : "failed");
    }
  }
  std::printf("\n]}\n");
}

int RunAll(int argc, char** argv) {
  int count = 3000;
  int max_subscribers = kMaxSubscribers;
  bool json = false, figures = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      count = std::clamp(std::atoi(argv[++i]), 1, kMaxChanges);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--figures") == 0) {
      figures = true;
    } else if (std::strcmp(argv[i], "--max-subscribers") == 0 && i + 1 < argc) {
      max_subscribers = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: e2e_latency_bench [--count CHANGES] [--only LABEL] [--json] "
                           "[--figures] [--max-subscribers N]\n");
      return 2;
    }
  }
  const std::string prefix = UseOwnIpcPrefix("e2elat");
  InstallInterruptHandler();
  TempFolder folder("e2elat");
  TempFolder logs("e2elat-logs");
  SharedBlock<Control> control;
  std::vector<Row> rows;
  bool ok = true;
  auto measure = [&](Mechanism mechanism, const char* config, Layout layout, int n) {
    const std::string where = std::string(LayoutName(layout)) + "/" + std::to_string(n);
    std::string name = MechanismName(mechanism), label = name;
    if (mechanism == Mechanism::kLibrary) {
      name = std::string("library ") + config;
      label = config;
    } else if (mechanism == Mechanism::kLibrarySpin) {
      name = std::string("spin ") + config;
      label = std::string("spin-") + config;
    } else if (mechanism == Mechanism::kAlternating) {
      label = std::string("alt") + "-" + config;  // picks both halves for --only
    }
    label += "/" + where;
    if (n > max_subscribers) return;
    if (Interrupted() || (!only.empty() && label.find(only) == std::string::npos)) return;
    Percentiles parts[2];
    if (mechanism != Mechanism::kZmq || ZmqBuilt()) {
      RunOnce(control, mechanism, layout, n, count, folder.path(), parts);
      if (!parts[0].ok) {
        std::fprintf(stderr, "run failed: %s\n", label.c_str());
        ok = false;
      }
    }
    if (mechanism != Mechanism::kAlternating) {
      rows.push_back(Row{name, label, layout, n, parts[0]});
      return;
    }
    rows.push_back(Row{std::string("alt futex ") + config,
                       std::string("altfutex-") + config + "/" + where, layout, n, parts[0]});
    rows.push_back(Row{std::string("alt library ") + config,
                       std::string("altlib-") + config + "/" + where, layout, n, parts[1]});
  };
  for (Layout layout : {Layout::kShared, Layout::kDisjoint}) {
    for (int n : {1, 8, 64}) {
      // The floor and the peers first, then the library in both
      // configurations, all for the same workload one after the other.
      measure(Mechanism::kFutex, "", layout, n);
      measure(Mechanism::kDatagram, "", layout, n);
      measure(Mechanism::kZmq, "", layout, n);
      for (Config config : {Config::kDefault, Config::kTuned}) {
        ApplyConfig(config, logs.path());
        measure(Mechanism::kLibrary, ConfigName(config), layout, n);
        measure(Mechanism::kAlternating, ConfigName(config), layout, n);
      }
      ApplyConfig(Config::kDefault, logs.path());
    }
  }
  // The optional spin, one subscriber, against a busy-poll.
  measure(Mechanism::kBusyPoll, "", Layout::kShared, 1);
  for (Config config : {Config::kDefault, Config::kTuned}) {
    ApplyConfig(config, logs.path());
    setenv("KREL_WAIT_SPIN_US", kSpinMicroseconds, 1);
    measure(Mechanism::kLibrarySpin, ConfigName(config), Layout::kShared, 1);
    unsetenv("KREL_WAIT_SPIN_US");
  }
  if (!ZmqBuilt()) {
    std::fprintf(stderr, "ZeroMQ (libzmq) was not found when the build was configured: its rows "
                         "are skipped: not installed\n");
  }
  if (!EndRuns(ok, "e2e_latency_bench", prefix)) return 1;
  if (json) {
    PrintJson(rows, count);
  } else {
    PrintTable(rows, count);
    if (figures) PrintFigures(rows);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (IsRole(argc, argv) && argc == 8) {
    return RunRole<Control>(argv, [&](const std::string& role, Control* control) {
      const auto mechanism = static_cast<Mechanism>(std::atoi(argv[3]));
      const auto layout = static_cast<Layout>(std::atoi(argv[4]));
      const int subscribers = std::atoi(argv[5]);
      if (role == "--role-server") {
        return RunServer(control, mechanism, layout, subscribers, std::atoi(argv[6]), argv[7]);
      }
      if (role == "--role-subscriber") {
        return RunSubscriber(control, mechanism, layout, subscribers, std::atoi(argv[6]),
                             argv[7]);
      }
      return kUnknownRole;
    });
  }
  return RunAll(argc, argv);
}
