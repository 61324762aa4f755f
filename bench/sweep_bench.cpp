// The server's sweep (X_CleanupSubscribers) of S subscriptions of P pairs
// each, all timed out: 100 x 1,000, 100 x 100 and 10 x 1,000 pairs, so
// that the time per pair shows whether the sweep is linear in the pairs
// held. The subscriptions live in a subscriber process of their own, which
// either waits on (idle: it stopped reading) or has exited without
// unsubscribing (gone); their pairs are either all different (disjoint) or
// the same P pairs for every subscription (shared: same-field chains S
// long). The server makes every LastReadTime a day old under the region
// mutex, then times the sweep.
//
// Peer, in the same run and process: a plain loop that zeroes as many
// 28-byte slots (memset each) as the sweep frees, in a buffer of that size
// dirtied before each run. The ratio is the sweep's time over the peer's.
//
// Checked after every sweep: no subscription and no pair is left.
//
// --count sets the repetitions of each row (default 5; median reported).
//
//   build/bench/sweep_bench [--count N] [--only default|tuned] [--json]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "bench_procs.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "region/subscriber_slot.h"

using namespace krel::bench;

namespace {

constexpr int kMaxSubscribers = 100;
constexpr int kMaxPairs = 100000;
constexpr int kFieldSlotBytes = 28;
constexpr double kRoleTimeoutS = 120.0;
constexpr int kMaxRepetitions = 64;

struct Shape {
  int subscribers;
  int pairs;
};
constexpr Shape kShapes[] = {{100, 1000}, {100, 100}, {10, 1000}};

enum Layout : int32_t { kDisjoint = 0, kShared = 1 };
enum Owners : int32_t { kIdle = 0, kGone = 1 };

const char* LayoutName(int32_t layout) { return layout == kDisjoint ? "disjoint" : "shared"; }
const char* OwnersName(int32_t owners) { return owners == kIdle ? "idle" : "gone"; }

// Pair j of subscription i: four fields on each record.
_IDANDFT PairOf(int32_t layout, int i, int j, int pairs) {
  const int g = layout == kDisjoint ? i * pairs + j : j;
  return _IDANDFT{1000 + g / 4, g % 4 + 1};
}

struct Control {
  alignas(64) std::atomic<int32_t> server_ready;
  std::atomic<int32_t> stop;
  // the round the subscriber role has subscribed for
  alignas(64) std::atomic<int32_t> subscribed;
  // the round the subscriber role may end (idle owners)
  std::atomic<int32_t> release;
  // the round to sweep, and the last swept
  alignas(64) std::atomic<int32_t> sweep_request;
  std::atomic<int32_t> swept;
  // the round's shape, written by the top process before it starts it
  int32_t subscribers, pairs, layout;
  // the round's results
  int64_t sweep_ns, peer_ns;
  int32_t left_subscribers, left_pairs, timed_out;
};

// ---- server ------------------------------------------------------------

// Every subscription a day past its last read, as if none had read since.
int MakeEveryStampOld() {
  krel::RegionLock lock;
  if (!lock.held()) Fail("the region mutex", std::to_string(lock.result()));
  const krel::RegionView region = krel::TheManager().Region();
  const double old = GetCurrentDateTime() - 1.0;
  int aged = 0;
  for (uint32_t i = 0; i < region.SubscriberSlotCount(); ++i) {
    KrelSubscriberStruct* slot = region.SubscriberSlot(static_cast<int32_t>(i));
    if (krel::LoadSlotProcessId(slot) == 0) continue;
    krel::StoreLastReadTime(slot, old);
    ++aged;
  }
  return aged;
}

// The peer: `count` 28-byte slots zeroed one by one.
int64_t ZeroSlots(std::vector<uint8_t>& buffer, int count) {
  std::memset(buffer.data(), 0xAB, buffer.size());
  const int64_t start = NowNs();
  for (int i = 0; i < count; ++i) std::memset(buffer.data() + i * kFieldSlotBytes, 0, kFieldSlotBytes);
  // The stores must happen, though nothing reads them.
  asm volatile("" : : "r"(buffer.data()) : "memory");
  return NowNs() - start;
}

int RunServer(Control* control, const char* cache_folder) {
  if (X_SetupSubscriptionAPI(kMaxSubscribers, kMaxPairs, 30, 1024, cache_folder) != 0) {
    Fail("X_SetupSubscriptionAPI");
  }
  std::vector<uint8_t> peer_buffer(static_cast<size_t>(kMaxPairs) * kFieldSlotBytes);
  control->server_ready.store(1);
  int32_t done = 0;
  while (control->stop.load() == 0) {
    const int32_t round = control->sweep_request.load();
    if (round == done) {
      usleep(100);
      continue;
    }
    control->timed_out = MakeEveryStampOld();
    const int64_t start = NowNs();
    X_CleanupSubscribers();
    control->sweep_ns = NowNs() - start;
    const KrelSubscriptionHeader* header = krel::TheManager().Header();
    control->left_subscribers = header->TotalSubscribers;
    control->left_pairs = header->TotalRecordFieldPairs;
    control->peer_ns = ZeroSlots(peer_buffer, control->subscribers * control->pairs);
    done = round;
    control->swept.store(round);
  }
  X_EndSubscriptionAPI();
  return 0;
}

// ---- subscriber --------------------------------------------------------

int RunSubscriber(Control* control, int32_t round, int32_t owners) {
  const int subscribers = control->subscribers, pairs = control->pairs;
  std::vector<_IDANDFT> ids(static_cast<size_t>(pairs));
  std::vector<int16_t> masks(static_cast<size_t>(pairs), 0);
  std::vector<int32_t> results(static_cast<size_t>(pairs), 0);
  for (int i = 0; i < subscribers; ++i) {
    for (int j = 0; j < pairs; ++j) ids[static_cast<size_t>(j)] = PairOf(control->layout, i, j, pairs);
    std::fill(results.begin(), results.end(), 0);
    const std::string name = "sweep" + std::to_string(i);
    int32_t handle = 0;
    const int32_t result = X_Subscribe(ids.data(), pairs, 0, masks.data(), 0, results.data(),
                                       name.c_str(), 0, &handle);
    if (result != 0) Fail("X_Subscribe", std::to_string(result));
    for (int32_t r : results) {
      if (r != 0) Fail("a pair of X_Subscribe", std::to_string(r));
    }
  }
  control->subscribed.store(round);
  // Gone: the process ends without unsubscribing, as one that crashed.
  if (owners == kGone) _exit(0);
  if (!AwaitAtLeast(control->release, round, kRoleTimeoutS)) Fail("never released");
  _exit(0);
}

// ---- top process -------------------------------------------------------

struct Row {
  Config config;
  Shape shape;
  int32_t layout, owners;
  double sweep_ns, peer_ns;
  int repetitions;
};

double Median(std::vector<int64_t> samples) { return Percentile(samples, 0.5); }

bool RunConfig(Config config, const Options& options, const std::string& cache,
               SharedBlock<Control>& control, std::vector<Row>* rows) {
  control.Clear();
  const std::string fd = std::to_string(control.fd());
  const pid_t server = SpawnRole({"--role-server", fd, cache});
  if (!AwaitRolesReady(control->server_ready, 1, kRoleTimeoutS)) {
    KillRoles({server});
    return false;
  }
  int32_t round = 0;
  bool ok = true;
  for (int32_t layout : {kDisjoint, kShared}) {
    for (int32_t owners : {kIdle, kGone}) {
      for (const Shape& shape : kShapes) {
        std::vector<int64_t> sweeps, peers;
        for (long r = 0; ok && r < std::min<long>(options.count, kMaxRepetitions); ++r) {
          ++round;
          control->subscribers = shape.subscribers;
          control->pairs = shape.pairs;
          control->layout = layout;
          const pid_t subscriber = SpawnRole(
              {"--role-subscriber", fd, std::to_string(round), std::to_string(owners)});
          if (owners == kGone) {
            ok = AwaitRoles({subscriber}, {"subscriber"}) && control->subscribed.load() == round;
          } else {
            ok = AwaitRolesReady(control->subscribed, round, kRoleTimeoutS);
          }
          if (ok) {
            control->sweep_request.store(round);
            ok = AwaitRolesReady(control->swept, round, kRoleTimeoutS);
          }
          if (owners == kIdle) {
            control->release.store(round);
            ok = AwaitRoles({subscriber}, {"subscriber"}) && ok;
          }
          if (!ok) break;
          if (control->timed_out != shape.subscribers || control->left_subscribers != 0 ||
              control->left_pairs != 0) {
            std::fprintf(stderr, "the sweep of %d x %d left %d subscriptions and %d pairs\n",
                         shape.subscribers, shape.pairs, control->left_subscribers,
                         control->left_pairs);
            ok = false;
            break;
          }
          sweeps.push_back(control->sweep_ns);
          peers.push_back(control->peer_ns);
        }
        if (!ok) break;
        rows->push_back(Row{config, shape, layout, owners, Median(sweeps), Median(peers),
                            static_cast<int>(sweeps.size())});
      }
    }
  }
  control->stop.store(1);
  if (!ok) {
    KillRoles({server});
    return false;
  }
  return AwaitRoles({server}, {"server"});
}

// Per subscription and per pair, from two shapes with the same S: the
// difference is all pairs.
void FitCosts(const std::vector<Row>& rows, Config config, int32_t layout, int32_t owners,
              double* per_subscription_ns, double* per_pair_ns) {
  const Row* big = nullptr;
  const Row* small = nullptr;
  for (const Row& r : rows) {
    if (r.config != config || r.layout != layout || r.owners != owners) continue;
    if (r.shape.subscribers == 100 && r.shape.pairs == 1000) big = &r;
    if (r.shape.subscribers == 100 && r.shape.pairs == 100) small = &r;
  }
  *per_subscription_ns = *per_pair_ns = 0.0;
  if (big == nullptr || small == nullptr) return;
  *per_pair_ns = (big->sweep_ns - small->sweep_ns) / (100.0 * 900.0);
  *per_subscription_ns = (small->sweep_ns - *per_pair_ns * 100.0 * 100.0) / 100.0;
}

int RunAll(const Options& options) {
  const std::string prefix = UseOwnIpcPrefix("sweep");
  TempFolder cache("sweep");
  TempFolder logs("sweep-logs");
  SharedBlock<Control> control;
  std::vector<Row> rows;
  const bool ok = RunEachConfig(options, logs.path(), [&](Config config) {
    return RunConfig(config, options, cache.path(), control, &rows);
  });
  if (!EndRuns(ok, "sweep_bench", prefix)) return 1;
  if (options.json) {
    std::printf("{\"benchmark\": \"sweep\", \"results\": [");
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      const double pairs = static_cast<double>(r.shape.subscribers) * r.shape.pairs;
      std::printf("%s\n  {\"config\": \"%s\", \"layout\": \"%s\", \"owners\": \"%s\", "
                  "\"subscriptions\": %d, \"pairs_each\": %d, \"repetitions\": %d, "
                  "\"sweep_ns\": %.0f, \"ns_per_pair\": %.2f, \"peer_memset_ns\": %.0f, "
                  "\"ratio\": %.2f}",
                  i ? "," : "", ConfigName(r.config), LayoutName(r.layout), OwnersName(r.owners),
                  r.shape.subscribers, r.shape.pairs, r.repetitions, r.sweep_ns,
                  r.sweep_ns / pairs, r.peer_ns, r.sweep_ns / r.peer_ns);
    }
    std::printf("\n]}\n");
    return 0;
  }
  std::printf("%-8s %-9s %-6s %5s %6s %5s %12s %9s %12s %8s\n", "config", "layout", "owners",
              "S", "P", "reps", "sweep us", "ns/pair", "memset us", "ratio");
  for (const Row& r : rows) {
    const double pairs = static_cast<double>(r.shape.subscribers) * r.shape.pairs;
    std::printf("%-8s %-9s %-6s %5d %6d %5d %12.1f %9.1f %12.1f %8.1f\n", ConfigName(r.config),
                LayoutName(r.layout), OwnersName(r.owners), r.shape.subscribers, r.shape.pairs,
                r.repetitions, r.sweep_ns / 1000.0, r.sweep_ns / pairs, r.peer_ns / 1000.0,
                r.sweep_ns / r.peer_ns);
  }
  std::printf("\nfitted from 100 x 1,000 and 100 x 100: cost per subscription and per pair\n");
  for (Config config : {Config::kDefault, Config::kTuned}) {
    for (int32_t layout : {kDisjoint, kShared}) {
      for (int32_t owners : {kIdle, kGone}) {
        double per_subscription = 0.0, per_pair = 0.0;
        FitCosts(rows, config, layout, owners, &per_subscription, &per_pair);
        if (per_pair == 0.0) continue;
        std::printf("%-8s %-9s %-6s %10.1f us/subscription %8.1f ns/pair\n", ConfigName(config),
                    LayoutName(layout), OwnersName(owners), per_subscription / 1000.0, per_pair);
      }
    }
  }
  // ns/pair of one shape over another's: 1.0 means the time follows the
  // pairs held alone.
  std::printf("\nns/pair at 100 x 1,000 over 10 x 1,000 (S ten times) and over 100 x 100 "
              "(P ten times); 1.0 is linear in the pairs held\n");
  auto per_pair = [&](Config config, int32_t layout, int32_t owners, int s, int p) {
    for (const Row& r : rows) {
      if (r.config == config && r.layout == layout && r.owners == owners &&
          r.shape.subscribers == s && r.shape.pairs == p) {
        return r.sweep_ns / (static_cast<double>(s) * p);
      }
    }
    return 0.0;
  };
  for (Config config : {Config::kDefault, Config::kTuned}) {
    for (int32_t layout : {kDisjoint, kShared}) {
      for (int32_t owners : {kIdle, kGone}) {
        const double big = per_pair(config, layout, owners, 100, 1000);
        const double fewer_s = per_pair(config, layout, owners, 10, 1000);
        const double fewer_p = per_pair(config, layout, owners, 100, 100);
        if (big == 0.0 || fewer_s == 0.0 || fewer_p == 0.0) continue;
        std::printf("%-8s %-9s %-6s S x10: %5.2f   P x10: %5.2f\n", ConfigName(config),
                    LayoutName(layout), OwnersName(owners), big / fewer_s, big / fewer_p);
      }
    }
  }
  std::printf("shared pairs: the sweep walks each pair's same-field chain once for all the "
              "holders it removes\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (IsRole(argc, argv) && argc >= 3) {
    return RunRole<Control>(argv, [&](const std::string& role, Control* control) {
      if (role == "--role-server" && argc == 4) return RunServer(control, argv[3]);
      if (role == "--role-subscriber" && argc == 5) {
        return RunSubscriber(control, std::atoi(argv[3]), std::atoi(argv[4]));
      }
      return kUnknownRole;
    });
  }
  const Options options =
      ParseOptions(argc, argv, 1.0, 5, "sweep_bench [--count N] [--only default|tuned] [--json]");
  InstallInterruptHandler();
  return RunAll(options);
}
