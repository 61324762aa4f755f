/*
 * Turns the command line into a complete BridgeOptions, or into one error text. ParseBridgeOptions
 * first walks the arguments, storing option values and expanding pairs, then checks how the
 * options fit together, reads the password and fills in the default names. Pairs from arguments
 * and from pairs files go through ParsePairSpec into the same list, so they share one limit and
 * keep the order in which they were given. On failure the half-filled options are dropped, which
 * is why the helpers need not undo what they have stored.
 */
#include "bridge/bridge_options.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <string_view>

#include "logic/number_text.h"

namespace krelsub::bridge {
namespace {

// "N" or "FIRST-LAST" with FIRST <= LAST. A leading '-' is a sign, so the
// range's dash is searched after the first character.
bool ParseRange(std::string_view text, int32_t* first, int32_t* last) {
  // In "-5--3" the search finds the dash at index 2 and the range is -5 to -3. A text of one
  // character cannot be a range and is parsed as a number.
  const size_t dash = text.size() > 1 ? text.find('-', 1) : std::string_view::npos;
  if (dash == std::string_view::npos) {
    const auto single = ParseInt32(text);
    if (!single) return false;
    *first = *last = *single;
    return true;
  }
  const auto from = ParseInt32(text.substr(0, dash));
  const auto to = ParseInt32(text.substr(dash + 1));
  // Both outputs are written only after this check, so a refused range leaves them as they were.
  if (!from || !to || *from > *to) return false;
  *first = *from;
  *last = *to;
  return true;
}

// Adds to the pairs already there. The first bad line stops the reading, and the pairs of the
// lines before it stay in the list.
bool ReadPairsFile(const std::string& path, std::vector<demo::Pair>* pairs, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the pairs file " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A comment may also follow a pair on the same line. Lines left blank are skipped but still
    // counted, so the number in an error matches the file.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    // Trimming '\r' as well lets files with Windows line ends through.
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) continue;
    const size_t end = line.find_last_not_of(" \t\r");
    if (!ParsePairSpec(line.substr(begin, end - begin + 1), pairs)) {
      *error = path + ":" + std::to_string(number) + ": not RECORD:FIELD";
      return false;
    }
  }
  return true;
}

// The first line of a file, without its line end.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  // Only the line end is taken off: spaces belong to the password. An empty file gives an empty
  // password and still counts as read.
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the password file " + path;
    return false;
  }
  std::getline(in, *password);
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

}  // namespace

bool ParsePairSpec(const std::string& text, std::vector<demo::Pair>* pairs) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  int32_t first_record = 0, last_record = 0, first_field = 0, last_field = 0;
  if (!ParseRange(std::string_view(text).substr(0, colon), &first_record, &last_record) ||
      !ParseRange(std::string_view(text).substr(colon + 1), &first_field, &last_field)) {
    return false;
  }
  // Both ends count, so "1-3:5-6" gives 3 * 2 = 6 pairs. Negative bounds work too: the unsigned
  // subtraction wraps back to the true distance, as in -5 to -3, which gives 3.
  const uint64_t count = (static_cast<uint64_t>(last_record) - first_record + 1) *
                         (static_cast<uint64_t>(last_field) - first_field + 1);
  // Tested before anything is appended, so a refused text adds no pairs. The pairs already in the
  // list count towards the limit.
  if (pairs->size() + count > kMaxBridgedPairs) return false;
  // The counters are 64 bits wide so that a range ending at the largest int32_t can step past its
  // end and stop. "1-2:5-6" appends 1:5, 1:6, 2:5, 2:6. Pairs that are already present are
  // appended again.
  for (int64_t r = first_record; r <= last_record; ++r) {
    for (int64_t f = first_field; f <= last_field; ++f) {
      pairs->push_back(demo::Pair{static_cast<int32_t>(r), static_cast<int32_t>(f)});
    }
  }
  return true;
}

std::optional<BrokerAddress> ParseBrokerUrl(const std::string& text) {
  BrokerAddress address;
  std::string_view rest(text);
  if (rest.starts_with("mqtt://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("mqtts://")) {
    rest.remove_prefix(8);
    address.tls = true;
    address.port = 8883;
  } else {
    return std::nullopt;
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    const auto port = ParseInt32(rest.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    address.port = *port;
    rest = rest.substr(0, colon);
  }
  // A '/' left here means a path, and an '@' a user name in the URL; neither is accepted. The user
  // name has its own option.
  if (rest.empty() || rest.find_first_of("/@") != std::string_view::npos) return std::nullopt;
  address.host = std::string(rest);
  return address;
}

// In an MQTT topic '/' separates the levels and '+' and '#' are wildcards, so an id holding one of
// them would change the topic it is put into.
bool ValidSparkplugId(const std::string& id) {
  return !id.empty() && id.find_first_of("/+#") == std::string::npos;
}

std::optional<BridgeOptions> ParseBridgeOptions(int argc, const char* const* argv,
                                                const char* (*getenv)(const char*),
                                                std::string* error) {
  BridgeOptions options;
  std::string broker, password_file, password_env;
  bool have_broker = false;
  // Options that take a text value, and where it goes.
  const struct {
    const char* name;
    std::string* target;
  } texts[] = {
      {"--broker", &broker},         {"--tls-ca", &options.tls_ca},
      {"--username", &options.username}, {"--password-file", &password_file},
      {"--password-env", &password_env}, {"--group", &options.group},
      {"--node", &options.node},     {"--name", &options.subscription},
      {"--client-id", &options.client_id}, {"--state-dir", &options.state_dir},
      {"--stats-json", &options.stats_json},
  };
  // The last member is the smallest value accepted. The defaults are set in BridgeOptions and stay
  // when an option is absent.
  const struct {
    const char* name;
    uint32_t* target;
    uint32_t least;
  } numbers[] = {
      {"--batch", &options.batch, 1},
      {"--window", &options.window, 1},
      {"--keepalive", &options.keepalive_seconds, 5},
      {"--seconds", &options.run_seconds, 0},
  };
  std::set<std::string> seen;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // Tested before the general option handling, so that both spellings get this explanation and
    // not "unknown option".
    if (arg == "--password" || arg.starts_with("--password=")) {
      *error = "a password is never taken from the command line (others can read it there): "
               "use --password-file FILE or --password-env VARIABLE";
      return std::nullopt;
    }
    // Takes no value, so it must be handled before the code below, which consumes the next
    // argument. Repeating it is harmless.
    if (arg == "--sync-journal") {
      options.sync_journal = true;
      continue;
    }
    // Two dashes mark an option. An argument with a single one, such as "-1:2", is a pair with a
    // negative record and goes to ParsePairSpec.
    if (arg.starts_with("--")) {
      // Only --pairs-file may be repeated, because its pairs add up; a second value for another
      // option would silently replace the first.
      if (!seen.insert(arg).second && arg != "--pairs-file") {
        *error = arg + " given twice";
        return std::nullopt;
      }
      if (i + 1 == argc) {
        *error = arg + " needs a value";
        return std::nullopt;
      }
      const char* value = argv[++i];
      bool known = false;
      for (const auto& t : texts) {
        if (arg == t.name) {
          *t.target = value;
          known = true;
          // Noted apart from the text, so that an empty --broker value is reported as a malformed
          // URL and not as a missing option.
          if (t.target == &broker) have_broker = true;
        }
      }
      for (const auto& n : numbers) {
        if (arg == n.name) {
          known = true;
          if (!ParseUnsigned(value, n.target) || *n.target < n.least) {
            *error = arg + " needs a whole number of at least " + std::to_string(n.least);
            return std::nullopt;
          }
        }
      }
      if (arg == "--pairs-file") {
        known = true;
        if (!ReadPairsFile(value, &options.pairs, error)) return std::nullopt;
      }
      // An option is known only if a table or the --pairs-file branch matched it. A new option
      // that takes a value needs an entry in one of the tables or a branch of its own.
      if (!known) {
        *error = "unknown option " + arg;
        return std::nullopt;
      }
    } else if (!ParsePairSpec(arg, &options.pairs)) {
      *error = "'" + arg + "' is not RECORD:FIELD (either side may be a range FIRST-LAST)";
      return std::nullopt;
    }
  }
  if (!have_broker) {
    *error = "--broker mqtt://HOST:PORT is needed";
    return std::nullopt;
  }
  const auto address = ParseBrokerUrl(broker);
  if (!address) {
    *error = "--broker must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + broker + "'";
    return std::nullopt;
  }
  options.broker = *address;
  if (options.broker.tls && options.tls_ca.empty()) {
    *error = "mqtts:// needs --tls-ca FILE, the certificates the broker's is checked against";
    return std::nullopt;
  }
  if (!options.broker.tls && !options.tls_ca.empty()) {
    *error = "--tls-ca is for mqtts:// brokers";
    return std::nullopt;
  }
  // Must come before the defaults below, which are built from these ids. With '/' refused, the
  // default state folder stays a single folder name.
  if (!ValidSparkplugId(options.group) || !ValidSparkplugId(options.node)) {
    *error = "--group and --node are needed, without '/', '+' or '#'";
    return std::nullopt;
  }
  if (!password_file.empty() && !password_env.empty()) {
    *error = "--password-file and --password-env exclude each other";
    return std::nullopt;
  }
  if (!password_file.empty()) {
    if (!ReadPasswordFile(password_file, &options.password, error)) return std::nullopt;
    options.has_password = true;
  } else if (!password_env.empty()) {
    // A variable that is not set is an error, while one set to an empty text counts as an empty
    // password.
    const char* value = getenv(password_env.c_str());
    if (value == nullptr) {
      *error = "the variable " + password_env + " named by --password-env is not set";
      return std::nullopt;
    }
    options.password = value;
    options.has_password = true;
  }
  if (options.has_password && options.username.empty()) {
    *error = "a password needs --username";
    return std::nullopt;
  }
  if (options.pairs.empty()) {
    *error = "no pairs to bridge: give RECORD:FIELD arguments or --pairs-file FILE";
    return std::nullopt;
  }
  if (options.subscription.empty()) options.subscription = "bridge-" + options.node;
  // Checked after the default is filled in, so it covers both cases. "bridge-" takes 7 characters,
  // which leaves a node id 24 before --name is needed.
  if (options.subscription.size() > 31) {
    *error = "the subscription name '" + options.subscription +
             "' is longer than 31 characters: give a shorter --name";
    return std::nullopt;
  }
  if (options.client_id.empty()) options.client_id = "krelsub-" + options.group + "-" + options.node;
  if (options.state_dir.empty()) options.state_dir = "krelsub-bridge-" + options.node;
  return options;
}

// The values in parentheses repeat the defaults set in BridgeOptions, ParseBrokerUrl and
// ParseBridgeOptions as plain text, so a changed default must be changed here too.
const char* BridgeUsage() {
  return "usage: krelsub bridge --broker mqtt://HOST[:PORT] --group GROUP --node NODE\n"
         "         [RECORD:FIELD ...] [--pairs-file FILE] [OPTIONS]\n"
         "  forwards every changed value of the pairs to the broker as Sparkplug B\n"
         "  (spBv1.0/GROUP/NDATA/NODE), store-and-forward: the subscription stays when\n"
         "  the bridge stops, and a restart takes it over by name and goes on.\n"
         "  RECORD:FIELD         a pair; either side may be a range FIRST-LAST\n"
         "  --pairs-file FILE    pairs, one a line ('#' starts a comment)\n"
         "  --broker URL         mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883)\n"
         "  --tls-ca FILE        for mqtts://: the CA certificates (PEM) to check the broker\n"
         "  --username USER      with --password-file FILE (its first line) or\n"
         "                       --password-env VARIABLE; never a password on the line\n"
         "  --group, --node      the Sparkplug group and edge node ids\n"
         "  --name SUBSCRIPTION  the library subscription (bridge-NODE)\n"
         "  --client-id ID       the MQTT client id (krelsub-GROUP-NODE)\n"
         "  --state-dir DIR      journal of unacknowledged values and state\n"
         "                       (krelsub-bridge-NODE)\n"
         "  --stats-json FILE    counters as JSON, replaced every second\n"
         "  --batch N            metrics per NDATA at most (256)\n"
         "  --window N           values unacknowledged at most; past it reading waits (10000)\n"
         "  --keepalive SECONDS  MQTT keepalive (30, at least 5)\n"
         "  --seconds N          stop after N seconds (0: at SIGINT or SIGTERM)\n"
         "  --sync-journal       each read batch on the disk before it is sent\n"
         "  exit status: 0 stopped, 1 failure (said on stderr), 2 usage\n";
}

}  // namespace krelsub::bridge
