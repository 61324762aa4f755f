// The bridge tests' independent consumer (tests/bridge_consumer.js: MQTT.js
// and the sparkplug-payload decoder from npm) run as a child process, and
// what it decoded read back as Sparkplug messages. It writes one JSON line
// per message into a file of its own folder, so reading it now and then
// never holds it up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/json_value.h"
#include "support/program_process.h"
#include "support/test_env.h"

namespace krel::test {

// One metric as the consumer decoded it.
struct SpMetric {
  std::optional<std::string> name;
  std::optional<uint64_t> alias;
  // The decoder's name of the Sparkplug data type ("Int32", ...), empty
  // when the metric has none it knows.
  std::string datatype;
  // The value as decoded: a number, a text, a bool, or null.
  JsonValue value;
  std::optional<uint64_t> timestamp;
  std::optional<int64_t> quality;
};

// One message on spBv1.0/GROUP/TYPE/NODE.
struct SpMessage {
  std::string group, type, node;
  std::optional<int64_t> seq;
  std::vector<SpMetric> metrics;
  // Set when the payload did not decode.
  std::string error;
};

class SparkplugConsumer {
 public:
  // `node_modules` holds mqtt and sparkplug-payload; `script` is
  // bridge_consumer.js; extra arguments follow the URL and client id.
  SparkplugConsumer(std::string node_modules, std::string script, std::string url,
                    std::vector<std::string> extra = {});
  ~SparkplugConsumer();  // stops the consumer
  SparkplugConsumer(const SparkplugConsumer&) = delete;
  SparkplugConsumer& operator=(const SparkplugConsumer&) = delete;

  // Starts it and waits until it has subscribed. False with *error when
  // the npm packages are missing (npm could not reach its registry when
  // the build installed them) or the consumer does not get ready.
  bool Start(std::string* error);
  // Every message decoded so far, in arrival order.
  std::vector<SpMessage> Messages() const;
  // Waits up to timeout_ms until `done` holds for the messages so far;
  // returns them either way.
  std::vector<SpMessage> WaitFor(const std::function<bool(const std::vector<SpMessage>&)>& done,
                                 int timeout_ms) const;
  void Stop();
  pid_t pid() const { return pid_; }
  const std::string& folder() const { return dir_.path(); }

 private:
  ScopedTempDir dir_;
  std::string node_modules_, script_, url_;
  std::vector<std::string> extra_;
  std::unique_ptr<ProgramProcess> process_;
  pid_t pid_ = -1;
};

// Whether `node_modules` holds the consumer's npm packages; why not in
// *error.
bool ConsumerPackagesInstalled(const std::string& node_modules, std::string* error);

// Whether process `pid` exists (a zombie counts until it is reaped).
bool ProcessExists(pid_t pid);
// The resident memory of process `pid` in KiB, 0 when unknown.
uint64_t ResidentKiB(pid_t pid);

}  // namespace krel::test
