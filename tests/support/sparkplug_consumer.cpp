/*
 * Runs the Node.js consumer as a child and turns its output file into SpMessage values. Start
 * checks the packages and the interpreter, launches the script and waits for a ready line on
 * standard output; the messages themselves arrive through a file in the private folder. Messages
 * parses that file from the beginning on each call, so WaitFor can simply repeat it until its
 * condition holds, and both still work after Stop.
 */
#include "support/sparkplug_consumer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace krel::test {
namespace {

constexpr const char* kNode = "/usr/bin/node";

std::optional<uint64_t> Unsigned(const JsonValue& v) {
  const auto i = v.Integer();
  if (!i || *i < 0) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

// A member the line lacks reads as a null value with empty text and no items, so a sparse line
// still gives a message, with those fields left empty.
SpMessage ToMessage(const JsonValue& line) {
  SpMessage m;
  m.group = line["group"].text;
  m.type = line["type"].text;
  m.node = line["node"].text;
  m.seq = line["seq"].Integer();
  m.error = line["error"].text;
  for (const JsonValue& item : line["metrics"].items) {
    SpMetric metric;
    if (item["name"].kind == JsonValue::Kind::kString) metric.name = item["name"].text;
    metric.alias = Unsigned(item["alias"]);
    // A JSON number carries text too; without the check of the kind, a numeric type would pass for
    // a name.
    if (item["datatype"].kind == JsonValue::Kind::kString) metric.datatype = item["datatype"].text;
    metric.value = item["value"];
    metric.timestamp = Unsigned(item["timestamp"]);
    metric.quality = item["quality"].Integer();
    m.metrics.push_back(std::move(metric));
  }
  return m;
}

}  // namespace

SparkplugConsumer::SparkplugConsumer(std::string node_modules, std::string script,
                                     std::string url, std::vector<std::string> extra)
    : node_modules_(std::move(node_modules)), script_(std::move(script)), url_(std::move(url)),
      extra_(std::move(extra)) {}

SparkplugConsumer::~SparkplugConsumer() { Stop(); }

bool ConsumerPackagesInstalled(const std::string& node_modules, std::string* error) {
  for (const char* package : {"mqtt", "sparkplug-payload"}) {
    if (::access((node_modules + "/" + package + "/package.json").c_str(), R_OK) != 0) {
      *error = "the npm package " + std::string(package) + " is not in " + node_modules +
               ": the build could not install it (npm needs its registry; see "
               "npm-install.log beside that folder)";
      return false;
    }
  }
  return true;
}

bool SparkplugConsumer::Start(std::string* error) {
  if (!ConsumerPackagesInstalled(node_modules_, error)) return false;
  if (::access(kNode, X_OK) != 0) {
    *error = std::string(kNode) + " is missing: `make test` installs the Debian package nodejs";
    return false;
  }
  // A client id unique to this consumer, so parallel tests never share a
  // session at the broker.
  const std::string client = "consumer-" + std::to_string(::getpid()) + "-" +
                             dir_.path().substr(dir_.path().rfind('/') + 1);
  std::vector<std::string> args = {script_, url_, client, "--out", dir_.path() + "/messages"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  ::setenv("BRIDGE_CONSUMER_MODULES", node_modules_.c_str(), 1);
  // The child takes its environment from this process, so BRIDGE_CONSUMER_MODULES has to be set
  // before this.
  process_ = std::make_unique<ProgramProcess>(kNode, args);
  pid_ = process_->pid();
  const std::string line = process_->ReadLine(20000);
  if (line != "{\"ready\":true}") {
    std::string out, err;
    // Killing the child first closes its ends of the pipes, so ReadToEnd can collect the error
    // text without waiting out its two seconds.
    process_->Signal(SIGKILL);
    process_->ReadToEnd(&out, &err, 2000);
    *error = "the consumer did not get ready (said '" + line + "'): " + err;
    return false;
  }
  return true;
}

std::vector<SpMessage> SparkplugConsumer::Messages() const {
  std::vector<SpMessage> messages;
  std::ifstream in(dir_.path() + "/messages");
  std::string line;
  while (std::getline(in, line)) {
    // A line still being written has no newline yet: the next call reads it.
    if (in.eof()) break;
    const auto json = ParseJson(line);
    SpMessage m;
    if (json) {
      m = ToMessage(*json);
    } else {
      // A complete line that does not parse still counts as a message, so a test sees it rather
      // than missing one.
      m.error = "not JSON: " + line;
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

std::vector<SpMessage> SparkplugConsumer::WaitFor(
    const std::function<bool(const std::vector<SpMessage>&)>& done, int timeout_ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<SpMessage> messages = Messages();
  // The condition is tested at least once, even with a timeout of 0. After a timeout the caller
  // has to check the returned messages itself.
  while (!done(messages) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    messages = Messages();
  }
  return messages;
}

void SparkplugConsumer::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  if (process_->Wait(5000) < 0) process_->Signal(SIGKILL);
  process_.reset();
}

// Signal 0 only tests for the process, and EPERM means it exists but may not be signalled. The
// check of pid comes first because kill takes 0 and negative values for groups, and pid() is -1
// before Start.
bool ProcessExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

uint64_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // "VmRSS:   5120 kB" gives 5120: the six characters of the label are cut off and >> skips
      // the blanks.
      std::istringstream words(line.substr(6));
      uint64_t kib = 0;
      words >> kib;
      return kib;
    }
  }
  return 0;
}

}  // namespace krel::test
