// A real mosquitto broker for a test: its own configuration in a private
// folder (persistence on, loopback only, a free port), started as a child
// process and stopped on the way out; never the system's service.
#pragma once

#include <memory>
#include <string>

#include "support/program_process.h"
#include "support/test_env.h"

namespace krel::test {

// Where Debian puts the broker.
inline constexpr const char* kMosquittoPath = "/usr/sbin/mosquitto";

class MosquittoBroker {
 public:
  struct Settings {
    // With a user, only that user name and password are let in.
    std::string user;
    std::string password;
    // TLS only, with a certificate for 127.0.0.1 made for this broker
    // (openssl), which is its own CA: ca_file().
    bool tls = false;
  };
  MosquittoBroker() : MosquittoBroker(Settings{}) {}
  explicit MosquittoBroker(const Settings& settings);
  ~MosquittoBroker();  // stops the broker
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts it and waits (bounded) until it takes connections. False, with
  // the reason in error(), when it does not.
  bool Start();
  // SIGTERM and wait: the broker writes its persistent state and ends.
  void Stop();
  // SIGSTOP / SIGCONT: a broker that holds its connections and answers
  // nothing.
  void Pause();
  void Resume();

  int port() const { return port_; }
  // The running broker's process id, -1 when it is not running.
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The private folder of its configuration, log and persistence.
  const std::string& folder() const { return dir_.path(); }
  std::string url() const {
    return (tls_ ? "mqtts://127.0.0.1:" : "mqtt://127.0.0.1:") + std::to_string(port_);
  }
  // The certificate a client checks a TLS broker against.
  std::string ca_file() const { return dir_.path() + "/broker.pem"; }
  const std::string& error() const { return error_; }
  // The broker's log, for failure messages.
  std::string Log() const;

 private:
  ScopedTempDir dir_;
  int port_ = 0;
  bool tls_ = false;
  std::string config_;
  std::unique_ptr<ProgramProcess> process_;
  std::string error_;
};

// A loopback TCP port that nothing listens on right now.
int FreeLoopbackPort();
// Whether something accepts TCP connections on the loopback port.
bool PortAccepts(int port);

}  // namespace krel::test
