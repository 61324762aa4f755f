// krelsub bridge as its users run it: a server of the library (a child of
// this binary), the bridge, a real mosquitto on a free loopback port, and
// an independent consumer (MQTT.js and sparkplug-payload from npm) that
// decodes what arrives. Each test checks topics, births and deaths, seq,
// aliases, data types, time stamps and every value in order, with the
// faults a plant's network brings: the broker away, the bridge killed,
// credentials refused, a broker that stops acknowledging.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KrelSubAPI.h"
#include "support/child_process.h"
#include "support/json_value.h"
#include "support/mosquitto_broker.h"
#include "support/program_process.h"
#include "support/sparkplug_consumer.h"
#include "support/test_env.h"

namespace {

using krel::test::ChildProcess;
using krel::test::JsonValue;
using krel::test::MosquittoBroker;
using krel::test::ProgramProcess;
using krel::test::ScopedIpcPrefix;
using krel::test::ScopedTempDir;
using krel::test::SpMessage;
using krel::test::SpMetric;
using krel::test::SparkplugConsumer;

// ---- what the server sends ------------------------------------------------
//
// Record r carries values of one historian data type, by (r - 1) % 6; the
// k-th value (k = 1, 2, ...) of a pair is derived from k, so the test can
// tell from any decoded value which one it is and what it must look like.

struct TypeCase {
  int16_t data_type;
  // The Sparkplug type's name as the decoder gives it.
  const char* sparkplug;
};
const TypeCase kTypes[] = {
    {-19, "Int32"}, {-18, "Int16"}, {-20, "Float"},
    {-21, "Double"}, {-17, "DateTime"}, {-24, "String"},
};

const TypeCase& TypeOf(int32_t record) { return kTypes[(record - 1) % 6]; }

// The value's own time stamp: a second per k, the field in the milliseconds.
_XUSTS StampOf(int32_t field, int32_t k) { return _XUSTS{1750000000 + k, field * 1000}; }
uint64_t StampMillisOf(int32_t field, int32_t k) {
  return (1750000000ull + static_cast<uint64_t>(k)) * 1000 + static_cast<uint64_t>(field);
}
// The quality word sent with the k-th value; time stamps (-17) have none
// of their own and come back as -1.
int16_t QualityOf(int32_t record, int32_t k) {
  if (TypeOf(record).data_type == -17) return -1;
  return k % 3 == 0 ? static_cast<int16_t>(0x40) : static_cast<int16_t>(0xC0);
}
std::string TextOf(int32_t k) { return "v" + std::to_string(k); }
constexpr int32_t kStampValueBase = 1600000000;

void SendValue(int32_t record, int32_t field, int32_t k) {
  const int16_t quality = QualityOf(record, k);
  const _XUSTS stamp = StampOf(field, k);
  const _IDANDFT pair{record, field};
  uint8_t block[24] = {};
  auto put = [&](size_t at, const auto& v) { std::memcpy(block + at, &v, sizeof v); };
  const std::string text = TextOf(k);
  switch (TypeOf(record).data_type) {
    case -19: put(0, static_cast<int32_t>(k)); put(6, quality); break;
    case -18: put(0, static_cast<int16_t>(k)); put(4, quality); break;
    case -20: put(0, static_cast<float>(k) + 0.5f); put(6, quality); break;
    case -21: put(0, static_cast<double>(k) + 0.25); put(10, quality); break;
    case -17: put(0, _XUSTS{kStampValueBase + k, 0}); break;
    case -24:
      put(0, text.c_str());
      put(8, static_cast<int16_t>(text.size()));
      put(14, quality);
      break;
  }
  X_ProcessSubscriptionData(pair, TypeOf(record).data_type, block, stamp);
}

// Which k a decoded value of `record` is; 0 when it matches no k.
int32_t KOf(int32_t record, const JsonValue& v) {
  const std::string type = TypeOf(record).sparkplug;
  if (type == "String") {
    if (v.kind != JsonValue::Kind::kString || v.text.size() < 2 || v.text[0] != 'v') return 0;
    return std::atoi(v.text.c_str() + 1);
  }
  if (v.kind != JsonValue::Kind::kNumber) return 0;
  double k = v.number;
  if (type == "Float") k -= 0.5;
  if (type == "Double") k -= 0.25;
  if (type == "DateTime") k = (v.number - kStampValueBase * 1000.0) / 1000.0;
  if (k < 1 || k != std::floor(k)) return 0;
  return static_cast<int32_t>(k);
}

struct Pair {
  int32_t record, field;
  bool operator<(const Pair& o) const {
    return record != o.record ? record < o.record : field < o.field;
  }
};

std::vector<Pair> PairsOf(int32_t records, int32_t fields) {
  std::vector<Pair> pairs;
  for (int32_t r = 1; r <= records; ++r) {
    for (int32_t f = 1; f <= fields; ++f) pairs.push_back(Pair{r, f});
  }
  return pairs;
}

std::string PairArgument(int32_t records, int32_t fields) {
  return "1-" + std::to_string(records) + ":1-" + std::to_string(fields);
}

// args: cache folder, records, fields, rounds, microseconds between rounds
// [, a file to wait for]. Sets a region up, says "ready", waits until the
// bridge holds every pair (and the file is there, when one is named), then
// sends `rounds` values to each pair (one round, one wake-up), says
// "sent", and keeps the region until SIGTERM.
KREL_CHILD_MAIN(BridgedServer) {
  const sigset_t term = krel::test::BlockTerm();
  const int32_t records = std::stoi(args.at(1)), fields = std::stoi(args.at(2));
  const int32_t rounds = std::stoi(args.at(3));
  const int pause_us = std::stoi(args.at(4));
  const int32_t setup = X_SetupSubscriptionAPI(8, 1024, 30, 1024, args.at(0).c_str());
  if (setup != 0) {
    krel::test::Say("setup " + std::to_string(setup));
    return 1;
  }
  krel::test::Say("ready");
  const std::vector<Pair> pairs = PairsOf(records, fields);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const Pair& p : pairs) {
    while (X_IsSubscribed(p.record, p.field, 0) != 1) {
      if (std::chrono::steady_clock::now() > until) {
        krel::test::Say("nobody subscribed");
        return 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  while (args.size() > 5 && !args[5].empty() && ::access(args[5].c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > until) {
      krel::test::Say("no go");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int32_t k = 1; k <= rounds; ++k) {
    for (const Pair& p : pairs) SendValue(p.record, p.field, k);
    X_WakeUpSubscribers();
    if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
  }
  krel::test::Say("sent");
  krel::test::AwaitTerm(term);
  X_EndSubscriptionAPI();
  return 0;
}

// args: cache folder, records, rounds before, rounds after, stop limit in
// KiB, two files to wait for. As BridgedServer with one field per record,
// but with a small limit past which the library stops queuing: says
// "ready", waits for the first file, sends `rounds before` rounds flat out
// (k = 1, 2, ...), says "sent1", waits for the second file, sends the
// rounds after (k goes on) a millisecond apart, says "sent".
KREL_CHILD_MAIN(StoppingServer) {
  const sigset_t term = krel::test::BlockTerm();
  const int32_t records = std::stoi(args.at(1));
  const int32_t before = std::stoi(args.at(2)), after = std::stoi(args.at(3));
  const uint32_t limit = static_cast<uint32_t>(std::stoul(args.at(4)));
  if (X_SetupSubscriptionAPIV2(8, 1024, 30, 1024, args.at(0).c_str(), limit) != 0) return 1;
  krel::test::Say("ready");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto wait_for = [&](const std::string& file) {
    while (::access(file.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  for (int32_t r = 1; r <= records; ++r) {
    while (X_IsSubscribed(r, 1, 0) != 1) {
      if (std::chrono::steady_clock::now() > until) return 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!wait_for(args.at(5))) return 2;
  for (int32_t k = 1; k <= before; ++k) {
    for (int32_t r = 1; r <= records; ++r) SendValue(r, 1, k);
    X_WakeUpSubscribers();
  }
  krel::test::Say("sent1");
  if (!wait_for(args.at(6))) return 2;
  for (int32_t k = before + 1; k <= before + after; ++k) {
    for (int32_t r = 1; r <= records; ++r) SendValue(r, 1, k);
    X_WakeUpSubscribers();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  krel::test::Say("sent");
  krel::test::AwaitTerm(term);
  X_EndSubscriptionAPI();
  return 0;
}

// ---- what the consumer saw -----------------------------------------------

// One node's stream as the consumer decoded it.
struct NodeStream {
  std::vector<const SpMessage*> births, deaths, data;
  // Per pair, the k of every value in arrival order.
  std::map<Pair, std::vector<int32_t>> values;
  // The pair each alias of the births names.
  std::map<uint64_t, Pair> aliases;
  // Faults found in single messages, one line each.
  std::vector<std::string> faults;
};

Pair PairOfName(const std::string& name) {
  Pair p{0, 0};
  std::sscanf(name.c_str(), "%d/%d", &p.record, &p.field);
  return p;
}

// Splits the messages of `node` and checks each one on its own: births
// declare bdSeq, the rebirth control and every pair by name and alias
// (the same alias in every birth); data messages name pairs by a declared
// alias only, with their type, time stamp, quality and a value that is
// one of the pair's.
NodeStream ReadNode(const std::vector<SpMessage>& messages, const std::string& group,
                    const std::string& node, size_t pair_count) {
  NodeStream s;
  std::map<uint64_t, Pair>& aliases = s.aliases;
  auto fault = [&](const std::string& text) { s.faults.push_back(text); };
  for (const SpMessage& m : messages) {
    // The consumer's own commands to the node.
    if (m.node != node || m.type == "NCMD") continue;
    if (m.group != group) fault("group " + m.group);
    if (!m.error.empty()) fault("undecodable: " + m.error);
    if (m.type == "NBIRTH") {
      s.births.push_back(&m);
      if (m.seq != 0) fault("a birth with seq " + std::to_string(m.seq.value_or(-1)));
      if (m.metrics.size() != pair_count + 2) {
        fault("a birth of " + std::to_string(m.metrics.size()) + " metrics");
        continue;
      }
      if (m.metrics[0].name != "bdSeq" || m.metrics[0].datatype != "Int64" ||
          !m.metrics[0].value.Integer()) {
        fault("a birth without bdSeq first");
      }
      if (m.metrics[1].name != "Node Control/Rebirth" || m.metrics[1].datatype != "Boolean") {
        fault("a birth without Node Control/Rebirth");
      }
      for (size_t i = 2; i < m.metrics.size(); ++i) {
        const SpMetric& metric = m.metrics[i];
        if (!metric.name || !metric.alias) {
          fault("a birth metric without name or alias");
          continue;
        }
        const Pair p = PairOfName(*metric.name);
        const auto [at, fresh] = aliases.emplace(*metric.alias, p);
        if (!fresh && (at->second.record != p.record || at->second.field != p.field)) {
          fault("alias " + std::to_string(*metric.alias) + " names two pairs");
        }
        // A value known to the birth is one of the pair's, of its type.
        if (!metric.value.is_null()) {
          if (metric.datatype != TypeOf(p.record).sparkplug) fault("birth type of " + *metric.name);
          if (KOf(p.record, metric.value) == 0) fault("birth value of " + *metric.name);
        }
      }
    } else if (m.type == "NDEATH") {
      s.deaths.push_back(&m);
      if (m.seq) fault("a death with seq");
      if (m.metrics.size() != 1 || m.metrics[0].name != "bdSeq") fault("a death without bdSeq");
    } else if (m.type == "NDATA") {
      s.data.push_back(&m);
      if (!m.seq || *m.seq < 0 || *m.seq > 255) fault("data without a seq in 0..255");
      for (const SpMetric& metric : m.metrics) {
        const auto named = metric.alias ? aliases.find(*metric.alias) : aliases.end();
        if (named == aliases.end() || metric.name) {
          fault("a data metric not by a born alias");
          continue;
        }
        const Pair p = named->second;
        const int32_t k = KOf(p.record, metric.value);
        if (k == 0) {
          fault("value of " + std::to_string(p.record) + "/" + std::to_string(p.field));
          continue;
        }
        if (metric.datatype != TypeOf(p.record).sparkplug) fault("type " + metric.datatype);
        if (metric.timestamp != StampMillisOf(p.field, k)) fault("time stamp of a value");
        if (metric.quality != QualityOf(p.record, k)) fault("quality of a value");
        s.values[p].push_back(k);
      }
    } else {
      fault("message type " + m.type);
    }
  }
  return s;
}

// Every pair got every k from 1 to `rounds`, each first time in order.
// Values sent again may follow (at least once); their number goes to
// *duplicates.
std::string CheckEveryValueInOrder(const NodeStream& s, const std::vector<Pair>& pairs,
                                   int32_t rounds, size_t* duplicates) {
  *duplicates = 0;
  for (const Pair& p : pairs) {
    const auto found = s.values.find(p);
    const std::string name = std::to_string(p.record) + "/" + std::to_string(p.field);
    if (found == s.values.end()) return name + ": no values";
    int32_t next = 1;
    for (int32_t k : found->second) {
      if (k == next) {
        ++next;
      } else if (k < next) {
        ++*duplicates;
      } else {
        return name + ": " + std::to_string(k) + " came before " + std::to_string(next);
      }
    }
    if (next != rounds + 1) return name + ": only up to " + std::to_string(next - 1);
  }
  return "";
}

bool HasAll(const std::vector<SpMessage>& messages, const std::string& group,
            const std::string& node, const std::vector<Pair>& pairs, int32_t rounds) {
  const NodeStream s = ReadNode(messages, group, node, pairs.size());
  size_t duplicates = 0;
  return CheckEveryValueInOrder(s, pairs, rounds, &duplicates).empty();
}

// seq runs 0 (a birth) to 255 and wraps; each message follows the last.
std::string CheckSeq(const std::vector<SpMessage>& messages, const std::string& node,
                     int* wraps) {
  *wraps = 0;
  int64_t last = -1;
  for (const SpMessage& m : messages) {
    if (m.node != node || (m.type != "NBIRTH" && m.type != "NDATA")) continue;
    const int64_t seq = m.seq.value_or(-1);
    if (m.type == "NBIRTH") {
      last = 0;
      continue;
    }
    if (last < 0) return "data before any birth";
    if (seq != (last + 1) % 256) {
      return "seq " + std::to_string(seq) + " after " + std::to_string(last);
    }
    if (seq == 0) ++*wraps;
    last = seq;
  }
  return "";
}

int64_t BdSeqOf(const SpMessage& m) {
  return m.metrics.empty() ? -1 : m.metrics[0].value.Integer().value_or(-1);
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bridge's --stats-json counters, read when the file is there.
std::optional<JsonValue> Stats(const std::string& path) {
  return krel::test::ParseJson(FileText(path));
}

// ---- the processes ---------------------------------------------------------

// The server child, ended with SIGTERM on the way out so that it ends its
// region itself, as a server does.
struct ServerRun {
  ServerRun(const std::string& cache, int32_t records, int32_t fields, int32_t rounds,
            int pause_us, const std::string& go_file = "")
      : child("BridgedServer", {cache, std::to_string(records), std::to_string(fields),
                                std::to_string(rounds), std::to_string(pause_us), go_file}) {
    ready = child.ReadLine(15000) == "ready";
  }
  ~ServerRun() { Stop(); }
  // Waits for the last value sent.
  bool Sent() { return child.ReadLine(30000) == "sent"; }
  int Stop() {
    if (status < 0) {
      child.Kill(SIGTERM);
      status = child.Wait(10000);
    }
    return status;
  }
  pid_t pid() const { return child.pid(); }
  ChildProcess child;
  bool ready = false;
  int status = -1;
};

// The subscription a bridge leaves on purpose is no leak: the bridges
// started from now on tell LeakSanitizer so (a sanitizer build reads the
// variable; others ignore it).
void KeptSubscriptionIsNoLeak() {
  ::setenv("LSAN_OPTIONS", "suppressions=" BRIDGE_LSAN_SUPPRESSIONS, 1);
}

// A bridge with its state folder and statistics file in `folder`. Its
// standard error goes to the test's (where ctest shows it), unless a test
// reads it.
struct BridgeRun {
  BridgeRun(const std::string& folder, const std::vector<std::string>& args,
            krel::test::ErrorOutput errors = krel::test::ErrorOutput::kTests) {
    std::vector<std::string> all = {"bridge"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--state-dir", folder + "/state", "--stats-json", folder + "/stats"});
    KeptSubscriptionIsNoLeak();
    process = std::make_unique<ProgramProcess>(KRELSUB_PATH, all, krel::test::ProgramLimits{},
                                               errors);
    first_line = process->ReadLine(15000);
  }
  // SIGTERM, then its exit status.
  int Stop() {
    process->Signal(SIGTERM);
    return process->Wait(15000);
  }
  std::unique_ptr<ProgramProcess> process;
  std::string first_line;
};

class BridgeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the consumer nothing here can be checked: fail at once.
    std::string why;
    ASSERT_TRUE(krel::test::ConsumerPackagesInstalled(BRIDGE_CONSUMER_MODULES, &why)) << why;
    ASSERT_TRUE(broker_.Start()) << broker_.error();
  }

  // Starts the server child and waits for its region.
  // With `go` the server sends only once Go() has been called.
  std::unique_ptr<ServerRun> StartServer(int32_t records, int32_t fields, int32_t rounds,
                                         int pause_us, bool go = true) {
    auto server = std::make_unique<ServerRun>(cache_.path(), records, fields, rounds, pause_us,
                                              go ? "" : work_.path() + "/go");
    EXPECT_TRUE(server->ready);
    return server;
  }

  void Go() { std::ofstream(work_.path() + "/go") << "go\n"; }

  std::unique_ptr<SparkplugConsumer> StartConsumer(std::vector<std::string> extra = {}) {
    auto consumer = std::make_unique<SparkplugConsumer>(BRIDGE_CONSUMER_MODULES,
                                                        BRIDGE_CONSUMER_SCRIPT, broker_.url(),
                                                        std::move(extra));
    std::string error;
    EXPECT_TRUE(consumer->Start(&error)) << error;
    return consumer;
  }

  std::vector<std::string> BridgeArgs(const std::string& node, const std::string& pairs,
                                      std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--broker", broker_.url(), "--group", "plant",
                                     "--node", node, pairs};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  ScopedIpcPrefix prefix_;
  ScopedTempDir cache_;
  ScopedTempDir work_;
  MosquittoBroker broker_;
};

// Six pairs, one of each data type, 200 values each in batches of at most
// three metrics: more than 256 messages, so seq wraps; the consumer asks
// for a rebirth midway; a clean stop sends the death.
TEST_F(BridgeProcess, ForwardsEveryValueWithItsTypeStampAndQualityAndAnswersRebirth) {
  constexpr int32_t kRounds = 200;
  const std::vector<Pair> pairs = PairsOf(6, 1);
  auto consumer = StartConsumer({"--rebirth-after", "40"});
  auto server = StartServer(6, 1, kRounds, 2000);
  BridgeRun bridge(work_.path(), BridgeArgs("m1", PairArgument(6, 1), {"--batch", "3"}));
  EXPECT_NE(bridge.first_line.find("6 pairs, subscription bridge-m1 (new)"), std::string::npos)
      << bridge.first_line;
  EXPECT_TRUE(server->Sent());
  // Every value, and the rebirth asked for midway.
  auto messages = consumer->WaitFor(
      [&](const auto& m) {
        return HasAll(m, "plant", "m1", pairs, kRounds) &&
               ReadNode(m, "plant", "m1", pairs.size()).births.size() >= 2;
      },
      30000);
  EXPECT_EQ(bridge.Stop(), 0);
  messages = consumer->WaitFor(
      [](const auto& m) {
        for (const SpMessage& x : m) {
          if (x.type == "NDEATH") return true;
        }
        return false;
      },
      10000);

  const NodeStream s = ReadNode(messages, "plant", "m1", pairs.size());
  for (const std::string& f : s.faults) ADD_FAILURE() << f;
  size_t duplicates = 0;
  EXPECT_EQ(CheckEveryValueInOrder(s, pairs, kRounds, &duplicates), "");
  EXPECT_EQ(duplicates, 0u);
  int wraps = 0;
  EXPECT_EQ(CheckSeq(messages, "m1", &wraps), "");
  EXPECT_GE(wraps, 1) << "seq never wrapped in " << s.data.size() << " data messages";
  for (const SpMessage* d : s.data) EXPECT_LE(d->metrics.size(), 3u);

  // The first birth knows no value yet; the rebirth the consumer asked for
  // carries each pair's last value sent before it, with its type.
  ASSERT_EQ(s.births.size(), 2u);
  for (size_t i = 2; i < s.births[0]->metrics.size(); ++i) {
    EXPECT_TRUE(s.births[0]->metrics[i].value.is_null()) << *s.births[0]->metrics[i].name;
  }
  std::map<uint64_t, int32_t> last_before_rebirth;
  for (const SpMessage& m : messages) {
    if (&m == s.births[1]) break;
    if (m.node != "m1" || m.type != "NDATA") continue;
    for (const SpMetric& metric : m.metrics) {
      last_before_rebirth[*metric.alias] = KOf(s.aliases.at(*metric.alias).record, metric.value);
    }
  }
  for (size_t i = 2; i < s.births[1]->metrics.size(); ++i) {
    const SpMetric& metric = s.births[1]->metrics[i];
    const Pair p = PairOfName(*metric.name);
    EXPECT_EQ(metric.datatype, TypeOf(p.record).sparkplug) << *metric.name;
    EXPECT_EQ(KOf(p.record, metric.value), last_before_rebirth[*metric.alias]) << *metric.name;
  }
  // One connection: both births and the death carry its bdSeq.
  ASSERT_EQ(s.deaths.size(), 1u);
  EXPECT_EQ(BdSeqOf(*s.births[0]), BdSeqOf(*s.births[1]));
  EXPECT_EQ(BdSeqOf(*s.births[0]), BdSeqOf(*s.deaths[0]));

  const auto stats = Stats(work_.path() + "/stats");
  ASSERT_TRUE(stats) << FileText(work_.path() + "/stats");
  EXPECT_EQ((*stats)["values_read"].Integer(), 6 * kRounds);
  EXPECT_EQ((*stats)["values_acknowledged"].Integer(), 6 * kRounds);
  EXPECT_EQ((*stats)["values_republished"].Integer(), 0);
  EXPECT_EQ((*stats)["backlog"].Integer(), 0);
  EXPECT_EQ((*stats)["births"].Integer(), 2);
  EXPECT_EQ((*stats)["data_messages"].Integer(), static_cast<int64_t>(s.data.size()));
  EXPECT_EQ(server->Stop(), 0);
}

// The broker away for 10 s while the server goes on: the bridge stops
// reading, values wait in the library's queue, and after the broker is
// back every value arrives in order behind a new birth with a new bdSeq.
TEST_F(BridgeProcess, BrokerStoppedForTenSecondsLosesNothing) {
  constexpr int32_t kRounds = 700;
  const std::vector<Pair> pairs = PairsOf(2, 2);
  auto consumer = StartConsumer();
  auto server = StartServer(2, 2, kRounds, 20000);  // 14 s of values
  BridgeRun bridge(work_.path(), BridgeArgs("m1", PairArgument(2, 2)));
  ASSERT_FALSE(bridge.first_line.empty());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  broker_.Stop();
  // The statistics file is written every second: two give it time to say
  // what the bridge saw.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto held = Stats(work_.path() + "/stats");
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const auto still_held = Stats(work_.path() + "/stats");
  ASSERT_TRUE(broker_.Start()) << broker_.error();
  EXPECT_TRUE(server->Sent());
  const auto messages = consumer->WaitFor(
      [&](const auto& m) { return HasAll(m, "plant", "m1", pairs, kRounds); }, 30000);
  EXPECT_EQ(bridge.Stop(), 0);

  // Nothing was read while the broker was away.
  ASSERT_TRUE(held && still_held);
  EXPECT_EQ((*held)["broker"].text, "offline");
  EXPECT_EQ((*held)["values_read"].text, (*still_held)["values_read"].text);
  const NodeStream s = ReadNode(messages, "plant", "m1", pairs.size());
  for (const std::string& f : s.faults) ADD_FAILURE() << f;
  size_t duplicates = 0;
  EXPECT_EQ(CheckEveryValueInOrder(s, pairs, kRounds, &duplicates), "");
  ASSERT_GE(s.births.size(), 2u);
  EXPECT_NE(BdSeqOf(*s.births[0]), BdSeqOf(*s.births.back()));
  const auto stats = Stats(work_.path() + "/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["values_acknowledged"].Integer(), 4 * kRounds);
  EXPECT_GE((*stats)["connection_losses"].Integer(), 1);
}

// Killed with SIGKILL while values it had read were unacknowledged (the
// broker held still), the bridge is started again: it takes its
// subscription over by name, sends its journal again first, and every
// value arrives at least once, in order per pair; the broker published the
// killed connection's death.
TEST_F(BridgeProcess, BridgeKilledAndRestartedSendsEveryValueAtLeastOnce) {
  constexpr int32_t kRounds = 700;
  const std::vector<Pair> pairs = PairsOf(3, 1);
  auto consumer = StartConsumer();
  auto server = StartServer(3, 1, kRounds, 5000, /*go=*/false);  // 3.5 s of values
  const auto args = BridgeArgs("m1", PairArgument(3, 1), {"--window", "60", "--batch", "10"});
  auto first = std::make_unique<BridgeRun>(work_.path(), args);
  ASSERT_FALSE(first->first_line.empty());
  consumer->WaitFor([](const auto& m) { return !m.empty(); }, 10000);
  Go();
  // Mid-stream: the consumer has data of the first connection.
  consumer->WaitFor([](const auto& m) { return m.size() >= 3; }, 10000);
  broker_.Pause();
  // Killed only once it holds values the broker has not acknowledged.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    const auto stats = Stats(work_.path() + "/stats");
    if (stats && (*stats)["backlog"].Integer().value_or(0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  first->process->Signal(SIGKILL);
  EXPECT_EQ(first->process->Wait(), 128 + SIGKILL);
  first.reset();
  broker_.Resume();

  BridgeRun second(work_.path(), args);
  EXPECT_NE(second.first_line.find("(taken over)"), std::string::npos) << second.first_line;
  const std::string recovered = second.process->ReadLine(5000);
  EXPECT_NE(recovered.find("from the journal are sent again first"), std::string::npos)
      << recovered;
  EXPECT_TRUE(server->Sent());
  const auto messages = consumer->WaitFor(
      [&](const auto& m) { return HasAll(m, "plant", "m1", pairs, kRounds); }, 30000);
  EXPECT_EQ(second.Stop(), 0);

  const NodeStream s = ReadNode(messages, "plant", "m1", pairs.size());
  for (const std::string& f : s.faults) ADD_FAILURE() << f;
  size_t duplicates = 0;
  EXPECT_EQ(CheckEveryValueInOrder(s, pairs, kRounds, &duplicates), "");
  const auto stats = Stats(work_.path() + "/stats");
  ASSERT_TRUE(stats);
  const int64_t sent_again = (*stats)["values_republished"].Integer().value_or(-1);
  EXPECT_EQ(sent_again, std::stoll(recovered.substr(recovered.find(": ") + 2)));
  EXPECT_GT(sent_again, 0);
  // What the consumer saw twice, the bridge counted as sent again.
  EXPECT_LE(static_cast<int64_t>(duplicates), sent_again);
  // The killed connection's will, then the new connection's birth.
  ASSERT_GE(s.births.size(), 2u);
  bool will = false;
  for (const SpMessage* d : s.deaths) will |= BdSeqOf(*d) == BdSeqOf(*s.births[0]);
  EXPECT_TRUE(will) << "no death with the first connection's bdSeq";
}

// The one place a kill loses a value: after the library has let it go
// and before the journal has it. The bridge's test point kills it there,
// at the 50th value taken (pair 2's 17th: values are taken round by round,
// pair by pair). Started again, it says that a value may be lost, and
// every value arrives but that one: nothing else is lost with it.
TEST_F(BridgeProcess, AKillInsideATakeLosesThatValueOnlyAndIsTold) {
  constexpr int32_t kRounds = 100;
  const std::vector<Pair> pairs = PairsOf(3, 1);
  auto consumer = StartConsumer();
  auto server = StartServer(3, 1, kRounds, 2000, /*go=*/false);
  const auto args = BridgeArgs("m1", PairArgument(3, 1));
  {
    krel::test::ScopedEnv kill_point("KRELSUB_BRIDGE_TEST_KILL_AFTER_TAKE", "50");
    BridgeRun first(work_.path(), args);
    ASSERT_FALSE(first.first_line.empty());
    consumer->WaitFor([](const auto& m) { return !m.empty(); }, 10000);
    Go();
    EXPECT_EQ(first.process->Wait(15000), 128 + SIGKILL);
  }
  BridgeRun second(work_.path(), args, krel::test::ErrorOutput::kPipe);
  EXPECT_NE(second.first_line.find("(taken over)"), std::string::npos) << second.first_line;
  EXPECT_TRUE(server->Sent());
  auto all_but_one = [&](const std::vector<SpMessage>& m) {
    const NodeStream s = ReadNode(m, "plant", "m1", pairs.size());
    for (const Pair& p : pairs) {
      const auto found = s.values.find(p);
      if (found == s.values.end() || found->second.empty() || found->second.back() != kRounds) {
        return false;
      }
    }
    return true;
  };
  const auto messages = consumer->WaitFor(all_but_one, 30000);
  second.process->Signal(SIGTERM);
  std::string out, err;
  second.process->ReadToEnd(&out, &err, 15000);
  EXPECT_EQ(second.process->Wait(), 0);
  EXPECT_NE(err.find("killed while taking a value"), std::string::npos) << err;
  const auto stats = Stats(work_.path() + "/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["values_maybe_lost"].Integer(), 1);

  const NodeStream s = ReadNode(messages, "plant", "m1", pairs.size());
  for (const std::string& f : s.faults) ADD_FAILURE() << f;
  for (const Pair& p : pairs) {
    std::set<int32_t> seen(s.values.at(p).begin(), s.values.at(p).end());
    for (int32_t k = 1; k <= kRounds; ++k) {
      const bool lost = p.record == 2 && k == 17;
      EXPECT_EQ(seen.count(k), lost ? 0u : 1u) << p.record << "/" << p.field << " value " << k;
    }
    // In order per pair: each value seen for the first time is above every
    // one before it (a value sent again may repeat an earlier one).
    std::set<int32_t> firsts;
    int32_t last_new = 0;
    for (int32_t k : s.values.at(p)) {
      if (!firsts.insert(k).second) continue;
      EXPECT_GT(k, last_new) << p.record << "/" << p.field;
      last_new = k;
    }
  }
}

// Values queued while no broker was reachable; then a broker that refuses
// the user: a clear message, exit 1, nothing taken from the queue; the
// values wait there for a bridge with the right password (from the
// environment), which gets every one.
TEST_F(BridgeProcess, RefusedCredentialsExitWithOneAndReadNothing) {
  constexpr int32_t kRounds = 50;
  MosquittoBroker guarded(MosquittoBroker::Settings{"edge", "right-password"});
  ASSERT_TRUE(guarded.Start()) << guarded.error();
  const std::vector<Pair> pairs = PairsOf(2, 1);
  SparkplugConsumer consumer(BRIDGE_CONSUMER_MODULES, BRIDGE_CONSUMER_SCRIPT,
                             "mqtt://edge:right-password@127.0.0.1:" +
                                 std::to_string(guarded.port()));
  std::string error;
  ASSERT_TRUE(consumer.Start(&error)) << error;
  auto server = StartServer(2, 1, kRounds, 0);
  const std::string wrong = work_.path() + "/wrong";
  std::ofstream(wrong) << "wrong-password\n";
  std::vector<std::string> args = {"--broker", guarded.url(), "--group", "plant", "--node", "m1",
                                   PairArgument(2, 1), "--username", "edge"};
  {
    // First no broker at all: the bridge subscribes, stays offline, and the
    // values wait in the library's queue.
    auto away = args;
    away[1] = "mqtt://127.0.0.1:" + std::to_string(krel::test::FreeLoopbackPort());
    BridgeRun bridge(work_.path(), away);
    EXPECT_TRUE(server->Sent());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bridge.Stop(), 0);
    const auto stats = Stats(work_.path() + "/stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["values_read"].Integer(), 0);
  }
  {
    // Then the broker, which refuses the password.
    auto refused = args;
    refused.insert(refused.end(), {"--password-file", wrong});
    BridgeRun bridge(work_.path(), refused, krel::test::ErrorOutput::kPipe);
    EXPECT_NE(bridge.first_line.find("(taken over)"), std::string::npos) << bridge.first_line;
    std::string out, err;
    bridge.process->ReadToEnd(&out, &err, 15000);
    EXPECT_EQ(bridge.process->Wait(), 1);
    EXPECT_NE(err.find("refused the connection"), std::string::npos) << err;
    const auto stats = Stats(work_.path() + "/stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["values_read"].Integer(), 0);
    EXPECT_EQ((*stats)["broker"].text, "refused");
  }
  // A fresh state folder: what the refused run might have journaled is not
  // there, so only the library's queue can give the values.
  ScopedTempDir again;
  krel::test::ScopedEnv password("KREL_TEST_BRIDGE_PASSWORD", "right-password");
  args.insert(args.end(), {"--password-env", "KREL_TEST_BRIDGE_PASSWORD"});
  BridgeRun bridge(again.path(), args);
  EXPECT_NE(bridge.first_line.find("(taken over)"), std::string::npos) << bridge.first_line;
  const auto messages = consumer.WaitFor(
      [&](const auto& m) { return HasAll(m, "plant", "m1", pairs, kRounds); }, 20000);
  EXPECT_EQ(bridge.Stop(), 0);
  const NodeStream s = ReadNode(messages, "plant", "m1", pairs.size());
  size_t duplicates = 0;
  EXPECT_EQ(CheckEveryValueInOrder(s, pairs, kRounds, &duplicates), "");
  EXPECT_EQ(duplicates, 0u);
}

// A broker that holds the connection and acknowledges nothing: the bridge
// reads no more than its window, the rest waits in the library's queue,
// and all of it arrives once the broker answers again.
TEST_F(BridgeProcess, UnacknowledgedBacklogStaysInTheLibrarysQueue) {
  constexpr int32_t kRounds = 3000;
  constexpr int kWindow = 100;
  const std::vector<Pair> pairs = PairsOf(2, 1);
  auto consumer = StartConsumer();
  auto server = StartServer(2, 1, kRounds, 500, /*go=*/false);
  BridgeRun bridge(work_.path(), BridgeArgs("m1", PairArgument(2, 1),
                                            {"--window", std::to_string(kWindow)}));
  ASSERT_FALSE(bridge.first_line.empty());
  // Born, then held still before the first value is sent.
  consumer->WaitFor([](const auto& m) { return !m.empty(); }, 10000);
  broker_.Pause();
  Go();
  EXPECT_TRUE(server->Sent());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto held = Stats(work_.path() + "/stats");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto still_held = Stats(work_.path() + "/stats");
  broker_.Resume();
  const auto messages = consumer->WaitFor(
      [&](const auto& m) { return HasAll(m, "plant", "m1", pairs, kRounds); }, 30000);
  EXPECT_EQ(bridge.Stop(), 0);

  ASSERT_TRUE(held && still_held);
  const int64_t read = (*held)["values_read"].Integer().value_or(-1);
  const int64_t acknowledged = (*held)["values_acknowledged"].Integer().value_or(-1);
  // Reading stopped at the window; the rest of what was sent waits in the
  // library's queue, not in the bridge.
  EXPECT_LE(read - acknowledged, kWindow);
  EXPECT_EQ((*held)["backlog"].Integer(), read - acknowledged);
  EXPECT_TRUE((*held)["reading_held"].boolean);
  EXPECT_EQ((*still_held)["values_read"].Integer(), read);
  EXPECT_LE(read, kWindow) << "the bridge read past its window";
  const NodeStream s = ReadNode(messages, "plant", "m1", pairs.size());
  for (const std::string& f : s.faults) ADD_FAILURE() << f;
  size_t duplicates = 0;
  EXPECT_EQ(CheckEveryValueInOrder(s, pairs, kRounds, &duplicates), "");
}

// The library stops queuing while the broker is away long enough for the
// queue's overflow file to pass the region's limit (16 KiB here, past a
// ring of 1 MiB): values are lost then, and the bridge says so. It gives
// one notice when it sees the stop and one when queuing resumes after it
// has drained the queue, counts the lost changes (at least one per pair
// that lost values, never more than the values missing), and what did
// reach the queue arrives in order, the values after the resume included.
TEST_F(BridgeProcess, ValuesTheLibraryStoppedQueuingAreReportedAndCounted) {
  constexpr int32_t kRecords = 4, kBefore = 8000, kAfter = 100;
  const std::vector<Pair> pairs = PairsOf(kRecords, 1);
  auto consumer = StartConsumer();
  const std::string first_go = work_.path() + "/go1", second_go = work_.path() + "/go2";
  ChildProcess server("StoppingServer", {cache_.path(), std::to_string(kRecords),
                                         std::to_string(kBefore), std::to_string(kAfter), "16",
                                         first_go, second_go});
  ASSERT_EQ(server.ReadLine(15000), "ready");
  BridgeRun bridge(work_.path(), BridgeArgs("m1", PairArgument(kRecords, 1)),
                   krel::test::ErrorOutput::kPipe);
  ASSERT_FALSE(bridge.first_line.empty());
  consumer->WaitFor([](const auto& m) { return !m.empty(); }, 10000);
  broker_.Stop();
  auto stats_say = [&](const std::function<bool(const JsonValue&)>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::optional<JsonValue> stats;
    while (std::chrono::steady_clock::now() < until) {
      stats = Stats(work_.path() + "/stats");
      if (stats && done(*stats)) return stats;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return stats;
  };
  ASSERT_TRUE(stats_say([](const JsonValue& s) { return s["broker"].text == "offline"; }, 10));
  std::ofstream(first_go) << "go\n";
  ASSERT_EQ(server.ReadLine(30000), "sent1");
  const auto stopped = stats_say([](const JsonValue& s) { return s["queuing_stopped"].boolean; }, 5);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE((*stopped)["queuing_stopped"].boolean) << FileText(work_.path() + "/stats");
  EXPECT_EQ((*stopped)["values_read"].Integer(), 0);

  ASSERT_TRUE(broker_.Start()) << broker_.error();
  // Drained: nothing is left to read; queuing resumes with the next update.
  const int64_t ring_values = [&] {
    const auto drained = stats_say(
        [](const JsonValue& s) {
          return s["values_read"].Integer().value_or(0) > 0 && s["backlog"].Integer() == 0 &&
                 s["values_read"].text == s["values_acknowledged"].text;
        },
        30);
    return drained ? (*drained)["values_read"].Integer().value_or(0) : 0;
  }();
  EXPECT_GT(ring_values, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream(second_go) << "go\n";
  ASSERT_EQ(server.ReadLine(30000), "sent");
  const auto messages = consumer->WaitFor(
      [&](const auto& m) {
        const NodeStream s = ReadNode(m, "plant", "m1", pairs.size());
        for (const Pair& p : pairs) {
          const auto found = s.values.find(p);
          if (found == s.values.end() || found->second.empty() ||
              found->second.back() != kBefore + kAfter) {
            return false;
          }
        }
        return true;
      },
      30000);
  const auto resumed = stats_say([](const JsonValue& s) { return !s["queuing_stopped"].boolean; }, 5);
  bridge.process->Signal(SIGTERM);
  std::string out, err;
  bridge.process->ReadToEnd(&out, &err, 15000);
  EXPECT_EQ(bridge.process->Wait(), 0);
  server.Kill(SIGTERM);
  EXPECT_EQ(server.Wait(10000), 0);

  EXPECT_NE(err.find("the library stopped queuing values for bridge-m1"), std::string::npos) << err;
  EXPECT_NE(err.find("queuing resumed for bridge-m1"), std::string::npos) << err;
  ASSERT_TRUE(resumed);
  EXPECT_FALSE((*resumed)["queuing_stopped"].boolean);
  EXPECT_EQ((*resumed)["queuing_stops"].Integer(), 1);

  // Per pair: values in order, each once; a gap where the library dropped
  // them; the rounds after the resume all there but the first.
  const NodeStream s = ReadNode(messages, "plant", "m1", pairs.size());
  for (const std::string& f : s.faults) ADD_FAILURE() << f;
  int64_t missing = 0;
  size_t pairs_with_gaps = 0;
  for (const Pair& p : pairs) {
    const std::vector<int32_t>& ks = s.values.at(p);
    for (size_t i = 1; i < ks.size(); ++i) ASSERT_LT(ks[i - 1], ks[i]) << p.record;
    EXPECT_EQ(ks.front(), 1) << p.record;
    const int64_t lost = kBefore + kAfter - static_cast<int64_t>(ks.size());
    missing += lost;
    if (lost > 0) ++pairs_with_gaps;
    EXPECT_GE(std::count_if(ks.begin(), ks.end(), [](int32_t k) { return k > kBefore; }),
              kAfter - 1)
        << p.record;
  }
  EXPECT_EQ(pairs_with_gaps, pairs.size());
  const int64_t counted = (*resumed)["changes_lost"].Integer().value_or(-1);
  EXPECT_GE(counted, static_cast<int64_t>(pairs_with_gaps));
  EXPECT_LE(counted, missing);
}

// Two servers under two IPC prefixes, a bridge beside each, one broker:
// a consumer of the group sees both nodes and every value of each.
TEST_F(BridgeProcess, TwoMachinesIntoOneBrokerAreTwoNodesOfTheGroup) {
  constexpr int32_t kRounds = 200;
  const std::vector<Pair> pairs = PairsOf(3, 2);
  auto consumer = StartConsumer();
  auto first_server = StartServer(3, 2, kRounds, 2000);
  ScopedTempDir first_work, second_work, second_cache;
  BridgeRun first(first_work.path(), BridgeArgs("m1", PairArgument(3, 2)));
  // The second machine: its own prefix for its server and its bridge.
  ScopedIpcPrefix second_prefix;
  ServerRun second_server(second_cache.path(), 3, 2, kRounds, 2000);
  ASSERT_TRUE(second_server.ready);
  BridgeRun second(second_work.path(), BridgeArgs("m2", PairArgument(3, 2)));
  EXPECT_TRUE(first_server->Sent());
  EXPECT_TRUE(second_server.Sent());
  const auto messages = consumer->WaitFor(
      [&](const auto& m) {
        return HasAll(m, "plant", "m1", pairs, kRounds) && HasAll(m, "plant", "m2", pairs, kRounds);
      },
      30000);
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_EQ(second.Stop(), 0);
  for (const char* node : {"m1", "m2"}) {
    const NodeStream s = ReadNode(messages, "plant", node, pairs.size());
    for (const std::string& f : s.faults) ADD_FAILURE() << node << ": " << f;
    size_t duplicates = 0;
    EXPECT_EQ(CheckEveryValueInOrder(s, pairs, kRounds, &duplicates), "") << node;
    int wraps = 0;
    EXPECT_EQ(CheckSeq(messages, node, &wraps), "") << node;
    EXPECT_EQ(s.births.size(), 1u) << node;
  }
  EXPECT_EQ(second_server.Stop(), 0);
  EXPECT_EQ(first_server->Stop(), 0);
}

// mqtts:// with --tls-ca: the bridge checks the broker's certificate and
// forwards over TLS; against a CA that did not sign it, it never connects.
TEST_F(BridgeProcess, TlsBrokerIsCheckedAgainstTheGivenCertificates) {
  constexpr int32_t kRounds = 50;
  MosquittoBroker secure(MosquittoBroker::Settings{"", "", /*tls=*/true});
  ASSERT_TRUE(secure.Start()) << secure.error();
  MosquittoBroker other(MosquittoBroker::Settings{"", "", /*tls=*/true});  // another CA
  auto server = StartServer(2, 1, kRounds, 1000);
  {
    ScopedTempDir state;
    BridgeRun bridge(state.path(), {"--broker", secure.url(), "--tls-ca", other.ca_file(),
                                    "--group", "plant", "--node", "m1", PairArgument(2, 1)});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(bridge.Stop(), 0);
    const auto stats = Stats(state.path() + "/stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["connections"].Integer(), 0);
    EXPECT_EQ((*stats)["values_read"].Integer(), 0);
  }
  BridgeRun bridge(work_.path(), {"--broker", secure.url(), "--tls-ca", secure.ca_file(),
                                  "--group", "plant", "--node", "m1", PairArgument(2, 1)});
  EXPECT_TRUE(server->Sent());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<JsonValue> stats;
  while (std::chrono::steady_clock::now() < until) {
    stats = Stats(work_.path() + "/stats");
    if (stats && (*stats)["values_acknowledged"].Integer() == 2 * kRounds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(bridge.Stop(), 0);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["values_acknowledged"].Integer(), 2 * kRounds);
  EXPECT_EQ((*stats)["connections"].Integer(), 1);
}

// On a terminal (a pseudo-terminal made by script(1)) the bridge keeps a
// progress line with its rate, backlog and the broker's state.
TEST_F(BridgeProcess, OnATerminalAProgressLineShowsRateBacklogAndBroker) {
  auto server = StartServer(2, 1, 300, 5000);
  const std::string command = std::string(KRELSUB_PATH) + " bridge --broker " + broker_.url() +
                              " --group plant --node m1 --state-dir " + work_.path() +
                              "/state --seconds 3 " + PairArgument(2, 1);
  KeptSubscriptionIsNoLeak();
  const auto result = krel::test::RunProgram("/usr/bin/script", {"-qec", command, "/dev/null"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  for (const char* part : {"values/s", "acknowledged, backlog ", "broker online"}) {
    EXPECT_NE(result.out.find(part), std::string::npos) << part << " in " << result.out;
  }
  // The line is rewritten in place, not printed again and again.
  EXPECT_NE(result.out.find('\r'), std::string::npos);
  EXPECT_TRUE(server->Sent());
}

// The harness itself: a broker, a server, a bridge and a consumer left
// running when their scope ends are all stopped, and their folders gone.
TEST_F(BridgeProcess, HarnessLeavesNoProcessOrFolderBehind) {
  std::vector<pid_t> pids;
  std::vector<std::string> folders;
  {
    MosquittoBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.error();
    SparkplugConsumer consumer(BRIDGE_CONSUMER_MODULES, BRIDGE_CONSUMER_SCRIPT, broker.url());
    std::string error;
    ASSERT_TRUE(consumer.Start(&error)) << error;
    auto server = StartServer(1, 1, 10, 0);
    ScopedTempDir state;
    BridgeRun bridge(state.path(), {"--broker", broker.url(), "--group", "plant", "--node", "m1",
                                    "1:1"});
    consumer.WaitFor([](const auto& m) { return m.size() >= 2; }, 10000);
    pids = {broker.pid(), consumer.pid(), server->pid(), bridge.process->pid()};
    folders = {broker.folder(), consumer.folder(), state.path()};
    for (pid_t pid : pids) EXPECT_TRUE(krel::test::ProcessExists(pid)) << pid;
  }
  for (pid_t pid : pids) EXPECT_FALSE(krel::test::ProcessExists(pid)) << "process " << pid;
  struct stat st{};
  for (const std::string& f : folders) EXPECT_NE(::stat(f.c_str(), &st), 0) << f;
}

// Usage errors exit with 2 and say why; --help exits with 0.
TEST(BridgeCommand, UsageAndHelpExitCodes) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"bridge", "--help"}, 0, "usage: krelsub bridge"},
      {{"bridge"}, 2, "--broker"},
      {{"bridge", "--broker", "mqtt://127.0.0.1:1", "--group", "g", "--node", "n", "1:1",
        "--password", "x"},
       2, "never taken from the command line"},
  };
  for (const auto& c : cases) {
    const auto result = krel::test::RunProgram(KRELSUB_PATH, c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back();
    EXPECT_NE((result.out + result.err).find(c.says), std::string::npos)
        << result.out << result.err;
  }
}

}  // namespace
