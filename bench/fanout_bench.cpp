// Fan-out: one server process, N subscriber processes (N = 1, 8, 64), each
// subscriber holding 4,000 pairs, either the same 4,000 for all ("shared")
// or 4,000 of its own ("disjoint"). The server reports 1,000 updates per
// X_WakeUpSubscribers, spread over all pairs, for a fixed time; each
// subscriber loops wait / collect / free, counts every pair it collects and
// checks it. Figures: changes delivered per second (summed over the
// subscribers) and the server's updates per second.
//
// Second peer in the same run: a Unix-domain datagram fan-out, the
// publisher sending each change to each subscriber that holds its pair
// (fanout_dgram_peer.h); counted as ZeroMQ is.
//
// Peer in the same run: ZeroMQ PUB/SUB over ipc:// with both high-water
// marks 0 (nothing dropped); one message per update (record id, field tag,
// value) in batches of 1,000; each subscriber subscribes to the topic of
// each of its pairs and counts what arrives. Its delivered/s is measured up
// to the moment the last subscriber has received everything.
//
// Second measure, N = 64: the server's rate while the subscribers collect,
// against its rate while they stay subscribed but do not collect.
//
// What "every change delivered" means here. Marks coalesce, so a pair
// changed twice between two collects is reported once. The server numbers
// its batches (a shared word, stored before the batch's first update) and
// keeps, per pair, how often it changed and the batch of its last change.
// Each subscriber reads the batch number before and after every collect.
// After the server has stopped, every subscriber collects a last time, and
// for every pair it holds:
//   - it was never reported by one collect twice, nor reported at all if
//     the subscriber does not hold it;
//   - it was reported at most as often as it was changed (a report without
//     a change is a fault);
//   - when it changed at all, its last report came from a collect that
//     ended after its last change's batch began (so a change after the
//     last ordinary collect must be in the final collect);
//   - a pair in the final collect changed in or after the batch in which
//     the collect that reported it before began.
// The ZeroMQ subscribers check that every message is for a pair they hold,
// that each pair's values arrive in order with none missing, and that the
// count equals what the publisher sent them.
//
// How the changes known are counted, the figure set against ZeroMQ. A
// subscriber must know every change of a pair it holds; the library tells
// it the pair changed and, changed twice between two collects, tells it
// once (the second change is what it reads). So a change counts as known
// by a subscriber when it holds the pair and a collect that ended after
// the change reported the pair (the checks above prove this for every
// pair, none missed). Known/s is the server's changes times the
// subscribers each concerns (shared N, disjoint 1), over the time from the
// server's first change to the end of the last subscriber's final collect.
// ZeroMQ's known/s is the messages every subscriber received (each checked,
// none missing: the publisher waits rather than let a subscriber fall past
// the lag limit, and the marks are 0, so nothing is dropped), over the
// time from the first send to the last subscriber's last message.
// Delivered/s, beside it, counts what the library reported: coalesced
// changes counted once.
//
//   build/bench/fanout_bench [--seconds S] [--only LABEL] [--json] [--figures]
//                            [--throughput-only]
//   (labels: default/shared/64, tuned/disjoint/8, zmq/shared/1, ...; a
//   part such as "shared/64" picks every run it is in)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "bench_procs.h"
#include "fanout_shared.h"
#include "fanout_dgram_peer.h"
#include "fanout_zmq_peer.h"
#include "figure_lines.h"

using namespace krel::bench;
using namespace krel::bench::fanout;

namespace {

// ---- the library's server ------------------------------------------------

class ServerLoop {
 public:
  ServerLoop(Control* control, int total_pairs) : control_(control), total_(total_pairs) {}

  // Reports batches until `seconds` have passed; returns updates and time.
  void Run(double seconds, int64_t* updates, int64_t* ns) {
    const int64_t start = NowNs();
    const int64_t until = start + static_cast<int64_t>(seconds * 1e9);
    const int step = kStride % total_;
    int64_t done = 0;
    int64_t now = start;
    LongValue value{0, 1, 0, _XUSTS{7, 0}};
    do {
      const uint32_t batch = ++batch_;
      control_->batch.store(batch);
      for (int i = 0; i < kUpdatesPerWake; ++i) {
        next_ += step;
        if (next_ >= total_) next_ -= total_;
        control_->last_batch[next_] = batch;
        value.value = static_cast<int32_t>(++control_->changes[next_]);
        if (X_ProcessSubscriptionData(PairOf(next_), -19, &value, _XUSTS{1700000000, i}) != 0) {
          Fail("X_ProcessSubscriptionData");
        }
      }
      X_WakeUpSubscribers();
      done += kUpdatesPerWake;
      now = NowNs();
    } while (now < until);
    *updates = done;
    *ns = now - start;
  }

 private:
  Control* control_;
  int total_;
  int next_ = 0;
  uint32_t batch_ = 0;
};

int RunServer(Control* control, Layout layout, int subscribers, double seconds, bool blocked,
              const char* cache_folder) {
  if (X_SetupSubscriptionAPI(subscribers + 4, kPairsPerSubscriber, 30, 1024, cache_folder) != 0) {
    Fail("X_SetupSubscriptionAPI");
  }
  control->server_ready.store(1);
  if (!AwaitAtLeast(control->start, 1, kRoleTimeoutS)) Fail("server: no start");
  ServerLoop loop(control, TotalPairs(layout, subscribers));
  control->start_ns = NowNs();
  control->phase.store(kCollecting);
  FutexWakeAll(&control->phase);
  loop.Run(seconds, &control->collecting_updates, &control->collecting_ns);
  if (blocked) {
    // The subscribers stop collecting and sleep on a word of ours; they
    // stay subscribed, so each update still marks them and flags their
    // wake-up. (A SIGSTOP could catch one inside a collect, holding what
    // the server needs.)
    control->phase.store(kParked);
    X_WakeUpSubscribers();
    if (!AwaitAtLeast(control->parked, subscribers, kRoleTimeoutS)) Fail("server: not parked");
    loop.Run(seconds, &control->blocked_updates, &control->blocked_ns);
  }
  control->phase.store(kStopped);
  FutexWakeAll(&control->phase);
  X_WakeUpSubscribers();
  if (!AwaitAtLeast(control->finished, subscribers, kRoleTimeoutS)) Fail("server: no finish");
  X_EndSubscriptionAPI();
  return 0;
}

// ---- the library's subscriber --------------------------------------------

class Collector {
 public:
  Collector(Control* control, SubscriberReport* report, int32_t handle, int first_pair)
      : control_(control), report_(report), handle_(handle), first_(first_pair),
        reports_(kPairsPerSubscriber), last_before_(kPairsPerSubscriber),
        last_after_(kPairsPerSubscriber), seen_in_(kPairsPerSubscriber),
        in_final_(kPairsPerSubscriber), before_final_(kPairsPerSubscriber) {}

  // One collect; the final one also notes what it reported.
  void Collect(bool final) {
    const uint32_t before = control_->batch.load();
    _IDANDFT* pairs = nullptr;
    int16_t* codes = nullptr;
    int32_t count = 0;
    const int32_t result = X_GetChangedFields(handle_, &pairs, &count, &codes);
    const uint32_t after = control_->batch.load();
    if (result != 0) return Report(report_, "X_GetChangedFields " + std::to_string(result));
    ++collects_;
    for (int32_t i = 0; i < count; ++i) {
      const int local = GlobalIndexOf(pairs[i]) - first_;
      if (local < 0 || local >= kPairsPerSubscriber) {
        return Report(report_, "reported a pair it does not hold: " +
                                   std::to_string(pairs[i].RecordId) + ":" +
                                   std::to_string(pairs[i].FieldTag));
      }
      if (codes[i] != 3) return Report(report_, "code not 3");
      if (seen_in_[local] == collects_) return Report(report_, "pair reported twice in a collect");
      seen_in_[local] = collects_;
      if (final) {
        in_final_[local] = 1;
        before_final_[local] = reports_[local] > 0 ? last_before_[local] : 0;
      }
      ++reports_[local];
      last_before_[local] = before;
      last_after_[local] = after;
    }
    if (count > 0 &&
        (X_FreeDataBuffer(handle_, pairs) != 0 || X_FreeDataBuffer(handle_, codes) != 0)) {
      return Report(report_, "X_FreeDataBuffer");
    }
    delivered_ += count;
  }

  // After the final collect: the rules at the top of this file.
  void Verify() {
    for (int local = 0; local < kPairsPerSubscriber && !report_->failed; ++local) {
      const int g = first_ + local;
      const uint32_t changes = control_->changes[g];
      const uint32_t last = control_->last_batch[g];
      const std::string where = " (pair " + std::to_string(g) + ", changed " +
                                std::to_string(changes) + " times, reported " +
                                std::to_string(reports_[local]) + ")";
      if (reports_[local] > changes) Report(report_, "reported more often than changed" + where);
      if (changes > 0 && (reports_[local] == 0 || last_after_[local] < last)) {
        Report(report_, "last change not delivered" + where);
      }
      if (in_final_[local] && reports_[local] > 1 && last < before_final_[local]) {
        Report(report_, "reported again without a change" + where);
      }
    }
  }

  int64_t delivered() const { return delivered_; }
  uint32_t collects() const { return collects_; }

 private:
  Control* control_;
  SubscriberReport* report_;
  int32_t handle_;
  int first_;
  uint32_t collects_ = 0;
  int64_t delivered_ = 0;
  std::vector<uint32_t> reports_, last_before_, last_after_, seen_in_;
  std::vector<uint8_t> in_final_;
  std::vector<uint32_t> before_final_;
};

int RunSubscriber(Control* control, Layout layout, int index) {
  SubscriberReport* report = &control->subscribers[index];
  const int first = FirstPairOf(layout, index);
  const int32_t handle = SubscribeItsPairs(layout, index, "fan" + std::to_string(index));
  control->subscribers_ready.fetch_add(1);
  FutexWaitWhile(&control->phase, kSettingUp);

  Collector collector(control, report, handle, first);
  bool parked = false;
  for (uint32_t phase; (phase = control->phase.load()) != kStopped && !report->failed;) {
    if (phase == kParked) {
      if (!parked) {
        report->delivered = collector.delivered();
        parked = true;
        control->parked.fetch_add(1);
      }
      FutexWaitWhile(&control->phase, kParked);
      continue;
    }
    // A short time-out, so that a change of phase is seen soon.
    const int32_t waited = X_WaitForUpdate(handle, 20);
    if (waited != 0 && waited != -2042) Report(report, "X_WaitForUpdate " + std::to_string(waited));
    collector.Collect(false);
  }
  if (!parked) report->delivered = collector.delivered();
  collector.Collect(true);
  report->done_ns = NowNs();
  if (!report->failed) collector.Verify();
  report->delivered_total = collector.delivered();
  report->collects = collector.collects();
  X_Unsubscribe(handle);
  control->finished.fetch_add(1);
  return report->failed ? 1 : 0;
}

// ---- the top process ------------------------------------------------------

struct RunResult {
  bool ok = false;
  // changes each interested subscriber knows of, summed, per second from
  // the first change to the moment the last subscriber knew them all (see
  // "How the changes known are counted" above)
  double known_per_s = 0;
  double delivered_per_s = 0;
  double updates_per_s = 0;
  double blocked_updates_per_s = 0;
};

// One configuration: the server (or publisher) role and N subscriber
// roles, started, run and checked.
enum class Transport { kLibrary, kZmq, kDatagram };

RunResult RunOnce(SharedBlock<Control>& control, Transport transport, Layout layout,
                  int subscribers, double seconds, bool blocked, const std::string& folder) {
  control.Clear();
  // The peers' figures are over the time until their last message arrived.
  const bool zmq = transport != Transport::kLibrary;
  const bool datagram = transport == Transport::kDatagram;
  static int run = 0;
  const std::string tag = std::to_string(getpid()) + "." + std::to_string(++run);
  const std::string fd = std::to_string(control.fd());
  const std::string layout_text = std::to_string(static_cast<int>(layout));
  const std::string n = std::to_string(subscribers);
  const std::string endpoint = "ipc://" + folder + "/fanout.ipc";
  std::vector<pid_t> roles;
  roles.push_back(SpawnRole({datagram ? "--role-dpub" : zmq ? "--role-zpub" : "--role-server", fd,
                             layout_text, n, std::to_string(seconds), blocked ? "1" : "0",
                             datagram ? tag : zmq ? endpoint : folder}));
  RunResult result;
  if (!AwaitRolesReady(control->server_ready, 1, kRoleTimeoutS)) {
    KillRoles(roles);
    return result;
  }
  for (int k = 0; k < subscribers; ++k) {
    roles.push_back(SpawnRole({datagram ? "--role-dsub" : zmq ? "--role-zsub" : "--role-subscriber",
                               fd, layout_text, std::to_string(k),
                               datagram ? tag : zmq ? endpoint : folder}));
  }
  if (!AwaitRolesReady(control->subscribers_ready, subscribers, kRoleTimeoutS)) {
    KillRoles(roles);
    return result;
  }
  control->start.store(1);
  std::vector<std::string> names{zmq ? "publisher" : "server"};
  for (int k = 0; k < subscribers; ++k) names.push_back("subscriber " + std::to_string(k));
  bool ok = AwaitRoles(roles, names);
  int64_t delivered = 0;
  int64_t last_done = 0;
  for (int k = 0; k < subscribers; ++k) {
    const SubscriberReport& report = control->subscribers[k];
    if (report.failed) {
      std::fprintf(stderr, "subscriber %d: %s\n", k, report.error);
      ok = false;
    }
    delivered += report.delivered;
    last_done = std::max(last_done, report.done_ns);
  }
  if (!ok || control->collecting_ns <= 0) return result;
  // The library's subscribers keep up with the server, so its delivered
  // rate is over the server's time; ZeroMQ's is over the time until the
  // last message arrived.
  const double delivered_ns = zmq ? static_cast<double>(last_done - control->start_ns)
                                  : static_cast<double>(control->collecting_ns);
  result.ok = true;
  const int64_t fan = layout == Layout::kShared ? subscribers : 1;
  const int64_t changes = control->collecting_updates + (zmq ? 0 : control->blocked_updates);
  if (last_done > control->start_ns) {
    result.known_per_s = static_cast<double>(changes * fan) * 1e9 /
                         static_cast<double>(last_done - control->start_ns);
  }
  result.delivered_per_s = static_cast<double>(delivered) * 1e9 / delivered_ns;
  result.updates_per_s =
      static_cast<double>(control->collecting_updates) * 1e9 / control->collecting_ns;
  if (blocked && control->blocked_ns > 0) {
    result.blocked_updates_per_s =
        static_cast<double>(control->blocked_updates) * 1e9 / control->blocked_ns;
  }
  return result;
}

struct Row {
  Config config;
  Layout layout;
  int subscribers;
  RunResult ours;
  RunResult peer;
  RunResult datagram;
};

int RunAll(const Options& options) {
  const std::string prefix = UseOwnIpcPrefix("fanout");
  TempFolder folder("fanout");
  TempFolder logs("fanout-logs");
  SharedBlock<Control> control;
  const int counts[] = {1, 8, 64};
  const Layout layouts[] = {Layout::kShared, Layout::kDisjoint};
  std::vector<Row> rows;
  bool ok = true;
#ifndef KREL_HAVE_ZMQ
  std::fprintf(stderr, "ZeroMQ (libzmq) was not found when the build was configured: "
                       "the ZeroMQ peer is skipped\n");
#endif
  for (Layout layout : layouts) {
    for (int n : counts) {
      if (Interrupted()) break;
      if (n > options.max_subscribers) continue;
      const std::string where = std::string(LayoutName(layout)) + "/" + std::to_string(n);
      RunResult peer;
#ifdef KREL_HAVE_ZMQ
      if (options.Runs("zmq/" + where)) {
        peer = RunOnce(control, Transport::kZmq, layout, n, options.seconds, false,
                       folder.path());
        if (!peer.ok) {
          std::fprintf(stderr, "ZeroMQ peer failed: %s, %d subscribers\n", LayoutName(layout),
                       n);
          ok = false;
        }
      }
#endif
      RunResult datagram;
      if (options.Runs("datagram/" + where)) {
        datagram = RunOnce(control, Transport::kDatagram, layout, n, options.seconds, false,
                           folder.path());
        if (!datagram.ok) {
          std::fprintf(stderr, "datagram peer failed: %s, %d subscribers\n", LayoutName(layout),
                       n);
          ok = false;
        }
      }
      for (Config config : {Config::kDefault, Config::kTuned}) {
        if (Interrupted() || !options.Runs(std::string(ConfigName(config)) + "/" + where)) {
          continue;
        }
        ApplyConfig(config, logs.path());
        const RunResult ours =
            RunOnce(control, Transport::kLibrary, layout, n, options.seconds,
                    n == 64 && !options.throughput_only, folder.path());
        if (!ours.ok) {
          std::fprintf(stderr, "library run failed: %s, %s, %d subscribers\n",
                       ConfigName(config), LayoutName(layout), n);
          ok = false;
        }
        rows.push_back(Row{config, layout, n, ours, peer, datagram});
      }
      ApplyConfig(Config::kDefault, logs.path());
    }
  }
  if (!EndRuns(ok, "fanout_bench", prefix)) return 1;

  if (options.json) {
    std::printf("{\"benchmark\": \"fanout\", \"seconds\": %.2f, \"pairs_per_subscriber\": %d, "
                "\"updates_per_wake\": %d, \"results\": [",
                options.seconds, kPairsPerSubscriber, kUpdatesPerWake);
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      std::printf("%s\n  {\"config\": \"%s\", \"layout\": \"%s\", \"subscribers\": %d, "
                  "\"known_per_s\": %.0f, \"delivered_per_s\": %.0f, "
                  "\"server_updates_per_s\": %.0f",
                  i ? "," : "", ConfigName(r.config), LayoutName(r.layout), r.subscribers,
                  r.ours.known_per_s, r.ours.delivered_per_s, r.ours.updates_per_s);
      if (r.peer.delivered_per_s > 0) {
        std::printf(", \"zmq_known_per_s\": %.0f, \"zmq_publisher_per_s\": %.0f, "
                    "\"ratio\": %.3f",
                    r.peer.known_per_s, r.peer.updates_per_s,
                    r.ours.known_per_s / r.peer.known_per_s);
      } else {
        // The peer was not built.
        std::printf(", \"zmq_known_per_s\": null, \"zmq_publisher_per_s\": null, "
                    "\"ratio\": null");
      }
      if (r.datagram.known_per_s > 0) {
        std::printf(", \"datagram_known_per_s\": %.0f, \"datagram_ratio\": %.3f",
                    r.datagram.known_per_s, r.ours.known_per_s / r.datagram.known_per_s);
      }
      if (r.subscribers == 64) {
        std::printf(", \"blocked_server_updates_per_s\": %.0f, \"collecting_vs_blocked\": %.3f",
                    r.ours.blocked_updates_per_s,
                    r.ours.blocked_updates_per_s > 0
                        ? r.ours.updates_per_s / r.ours.blocked_updates_per_s
                        : 0.0);
      }
      std::printf("}");
    }
    std::printf("\n]}\n");
  } else {
    std::printf("fan-out: %d pairs per subscriber, %d updates per wake-up, %.1f s per run\n\n",
                kPairsPerSubscriber, kUpdatesPerWake, options.seconds);
    std::printf("%-8s %-9s %5s %14s %14s %14s %14s %14s %7s %14s %7s\n", "config", "layout",
                "subs", "known/s", "delivered/s", "server upd/s", "ZeroMQ known/s",
                "ZeroMQ pub/s", "ratio", "dgram known/s", "ratio");
    for (const Row& r : rows) {
      std::printf("%-8s %-9s %5d %14.0f %14.0f %14.0f", ConfigName(r.config),
                  LayoutName(r.layout), r.subscribers, r.ours.known_per_s,
                  r.ours.delivered_per_s, r.ours.updates_per_s);
      if (r.peer.known_per_s > 0) {
        std::printf(" %14.0f %14.0f %6.2fx", r.peer.known_per_s, r.peer.updates_per_s,
                    r.ours.known_per_s / r.peer.known_per_s);
      } else {
        std::printf(" %14s %14s %7s", "skipped: not", "installed", "n/a");
      }
      if (r.datagram.known_per_s > 0) {
        std::printf(" %14.0f %6.2fx\n", r.datagram.known_per_s,
                    r.ours.known_per_s / r.datagram.known_per_s);
      } else {
        std::printf(" %14s %7s\n", "-", "n/a");
      }
    }
    std::printf("known/s: changes each subscriber knows of (coalesced changes included), "
                "summed; delivered/s: pairs the library reported\n"
                "target: known/s >= 10x ZeroMQ's, zero missed\n\n");
    if (options.figures) {
      for (const Row& r : rows) {
        PrintFigure("throughput", std::string(ConfigName(r.config)) + "/" +
                                      LayoutName(r.layout) + "/" + std::to_string(r.subscribers),
                    r.ours.known_per_s, "changes/s",
                    std::string("zmq/") + LayoutName(r.layout) + "/" +
                        std::to_string(r.subscribers),
                    r.peer.known_per_s);
        PrintFigure("throughput vs datagram",
                    std::string(ConfigName(r.config)) + "/" + LayoutName(r.layout) + "/" +
                        std::to_string(r.subscribers),
                    r.ours.known_per_s, "changes/s",
                    std::string("datagram/") + LayoutName(r.layout) + "/" +
                        std::to_string(r.subscribers),
                    r.datagram.known_per_s);
      }
    }
    if (options.throughput_only) return 0;
    std::printf("server with 64 subscribers collecting vs subscribed but not collecting\n");
    std::printf("%-8s %-9s %18s %18s %7s\n", "config", "layout", "collecting upd/s",
                "blocked upd/s", "ratio");
    for (const Row& r : rows) {
      if (r.subscribers != 64) continue;
      std::printf("%-8s %-9s %18.0f %18.0f %7.2f\n", ConfigName(r.config), LayoutName(r.layout),
                  r.ours.updates_per_s, r.ours.blocked_updates_per_s,
                  r.ours.blocked_updates_per_s > 0
                      ? r.ours.updates_per_s / r.ours.blocked_updates_per_s
                      : 0.0);
    }
    std::printf("target: collecting / blocked >= 0.5\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Roles: argv[1] names it, argv[2] is the control block's descriptor.
  if (IsRole(argc, argv) && argc >= 3) {
    return RunRole<Control>(argv, [&](const std::string& role, Control* control) {
      if (role == "--role-server" && argc == 8) {
        return RunServer(control, static_cast<Layout>(std::atoi(argv[3])), std::atoi(argv[4]),
                         std::atof(argv[5]), std::atoi(argv[6]) != 0, argv[7]);
      }
      if (role == "--role-subscriber" && argc == 6) {
        return RunSubscriber(control, static_cast<Layout>(std::atoi(argv[3])),
                             std::atoi(argv[4]));
      }
      if (role == "--role-dpub" && argc == 8) {
        return RunDatagramPublisher(control, static_cast<Layout>(std::atoi(argv[3])),
                                    std::atoi(argv[4]), std::atof(argv[5]), argv[7]);
      }
      if (role == "--role-dsub" && argc == 6) {
        return RunDatagramSubscriber(control, static_cast<Layout>(std::atoi(argv[3])),
                                     std::atoi(argv[4]), argv[5]);
      }
#ifdef KREL_HAVE_ZMQ
      if (role == "--role-zpub" && argc == 8) {
        return RunPublisher(control, static_cast<Layout>(std::atoi(argv[3])),
                            std::atoi(argv[4]), std::atof(argv[5]), argv[7]);
      }
      if (role == "--role-zsub" && argc == 6) {
        return RunZmqSubscriber(control, static_cast<Layout>(std::atoi(argv[3])),
                                std::atoi(argv[4]), argv[5]);
      }
#endif
      return kUnknownRole;
    });
  }
  const Options options =
      ParseOptions(argc, argv, 1.5, 1, "fanout_bench [--seconds S] [--only LABEL] [--json] [--figures] "
                   "[--throughput-only] [--max-subscribers N]");
  InstallInterruptHandler();
  return RunAll(options);
}

