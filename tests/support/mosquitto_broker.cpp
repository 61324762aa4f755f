/*
 * Prepares and drives one private mosquitto broker. The constructor picks a port and writes the
 * configuration, plus a certificate or hashed password file when the settings ask for them;
 * nothing listens until Start. A failed preparation is kept in error_, which Start checks before
 * it launches anything. Stop leaves port, configuration and folder in place, so a later Start
 * brings the broker back with its persisted state.
 */
#include "support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace krel::test {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);

std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

}  // namespace

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back. The
// result is 0 when either call fails.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool PortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Succeeds as soon as the socket listens; no MQTT or TLS is spoken, so the same probe serves
  // both kinds of listener.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

MosquittoBroker::MosquittoBroker(const Settings& settings) {
  port_ = FreeLoopbackPort();
  config_ = dir_.path() + "/mosquitto.conf";
  std::ofstream conf(config_);
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "persistence true\n"
       << "persistence_location " << dir_.path() << "/\n"
       << "log_dest file " << dir_.path() << "/mosquitto.log\n"
       // Run as the test's user, so the private folder stays writable.
       << "user " << CurrentUser() << "\n"
       // A consumer away during a restart must get everything queued.
       << "max_queued_messages 0\n";
  if (settings.tls) {
    tls_ = true;
    // With -nodes the key has no passphrase, so the broker can load it unattended. The certificate
    // is self-signed, which is why one file is both the broker's certfile and its clients' CA
    // file.
    const ProgramResult made = RunProgram(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir_.path() + "/broker.key",
         "-out", ca_file()});
    if (made.status != 0) error_ = "openssl could not make the broker's certificate: " + made.err;
    conf << "certfile " << ca_file() << "\nkeyfile " << dir_.path() << "/broker.key\n";
  }
  if (settings.user.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    const std::string passwords = dir_.path() + "/passwords";
    // The temporary stream closes the file at the end of this statement, so the entry is written
    // out before mosquitto_passwd opens it.
    std::ofstream(passwords) << settings.user << ":" << settings.password << "\n";
    // mosquitto_passwd turns the plain file into hashes in place.
    const ProgramResult hashed = RunProgram("/usr/bin/mosquitto_passwd", {"-U", passwords});
    if (hashed.status != 0) error_ = "mosquitto_passwd failed: " + hashed.err;
    conf << "allow_anonymous false\npassword_file " << passwords << "\n";
  }
}

MosquittoBroker::~MosquittoBroker() {
  // A broker held by SIGSTOP does not act on SIGTERM: without this, Stop would wait its ten
  // seconds and then kill it before it saved its state.
  Resume();
  Stop();
}

bool MosquittoBroker::Start() {
  if (!error_.empty()) return false;
  if (::access(kMosquittoPath, X_OK) != 0) {
    error_ = std::string(kMosquittoPath) + " is missing: `make` installs the Debian package "
             "mosquitto";
    return false;
  }
  process_ = std::make_unique<ProgramProcess>(kMosquittoPath,
                                              std::vector<std::string>{"-c", config_});
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (PortAccepts(port_)) return true;
    // A broker that has already exited ends the wait at once instead of after ten seconds.
    if (!process_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "mosquitto did not take connections on port " + std::to_string(port_) + ": " + Log();
  return false;
}

void MosquittoBroker::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Wait(10000);
  process_.reset();
}

void MosquittoBroker::Pause() {
  if (process_) process_->Signal(SIGSTOP);
}

void MosquittoBroker::Resume() {
  if (process_) process_->Signal(SIGCONT);
}

std::string MosquittoBroker::Log() const {
  std::ifstream in(dir_.path() + "/mosquitto.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace krel::test
