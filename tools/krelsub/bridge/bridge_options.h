// The arguments of `krelsub bridge`: where the broker is, who the bridge is
// in the Sparkplug namespace, which pairs it forwards and how it batches.
// Parsing only: no file but the pairs file and the password file is read,
// and nothing is connected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logic/demo_plan.h"

namespace krelsub::bridge {

struct BrokerAddress {
  std::string host;
  int port = 1883;
  // mqtts://: TLS, checked against the --tls-ca certificates.
  bool tls = false;
};

struct BridgeOptions {
  BrokerAddress broker;
  // CA certificates for mqtts:// (a PEM file).
  std::string tls_ca;
  std::string username;
  // Read from --password-file or the variable named by --password-env.
  std::string password;
  bool has_password = false;
  std::string group;
  std::string node;
  // The library subscription's name; the bridge takes it over by name after
  // a restart. Default "bridge-" + node.
  std::string subscription;
  // The broker's client id. Default "krelsub-" + group + "-" + node.
  std::string client_id;
  // Folder of the journal and the state file. Default
  // "krelsub-bridge-" + node in the working folder.
  std::string state_dir;
  // Counters written every second, replaced whole each time; empty: none.
  std::string stats_json;
  std::vector<demo::Pair> pairs;
  // Most metrics in one NDATA message.
  uint32_t batch = 256;
  // Most values read from the library and not yet acknowledged by the
  // broker; past it the bridge stops reading and values wait in the
  // library's queue.
  uint32_t window = 10000;
  uint32_t keepalive_seconds = 30;
  // How long to run; 0 until SIGINT or SIGTERM.
  uint32_t run_seconds = 0;
  // --sync-journal: each read batch is on the disk before it is sent, so
  // the journal also outlives a crash of the machine. Without it the
  // journal outlives a kill of the bridge (the kernel has every write), as
  // the library's own queue does, and costs no wait for the disk.
  bool sync_journal = false;
};

// Pairs in the subscription at most: no more than the library's own
// limit of pairs per subscription in the biggest region it lays out.
inline constexpr size_t kMaxBridgedPairs = 1'000'000;

// "RECORD:FIELD", with either side a range "FIRST-LAST", appended to
// `pairs` record by record; false for anything else or past kMaxBridgedPairs.
bool ParsePairSpec(const std::string& text, std::vector<demo::Pair>* pairs);

// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" (1883 and 8883 by default).
std::optional<BrokerAddress> ParseBrokerUrl(const std::string& text);

// A Sparkplug group or node id: not empty, none of '/', '+', '#'.
bool ValidSparkplugId(const std::string& id);

// Parses argv[0..argc). On failure returns nothing and says why in *error
// (one line, no trailing newline). `getenv` is the environment lookup, so
// tests can give their own.
std::optional<BridgeOptions> ParseBridgeOptions(int argc, const char* const* argv,
                                                const char* (*getenv)(const char*),
                                                std::string* error);

// The usage text, several lines.
const char* BridgeUsage();

}  // namespace krelsub::bridge
