// One MQTT connection to the broker through libmosquitto, driven from the
// bridge's own poll loop (no thread of libmosquitto's): the loop polls
// socket() and calls Service(), which reads and writes what is due and
// reports what happened since.
//
// Each connection is a new libmosquitto client: a clean session carrying
// its own will, so nothing of an earlier connection is ever sent again
// behind the bridge's back; the bridge itself decides what to send again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bridge_options.h"

struct mosquitto;
struct mosquitto_message;

namespace krelsub::bridge {

// What a Service() call saw.
struct SessionEvents {
  // The broker's CONNACK: true with accepted, or false with the code.
  bool connack = false;
  bool accepted = false;
  int connack_code = 0;
  // The connection is gone (closed, failed or timed out).
  bool lost = false;
  std::string lost_reason;
  // Message ids whose PUBACK arrived, in arrival order.
  std::vector<int> acknowledged;
  // Payloads published to the node's NCMD topic.
  std::vector<std::vector<uint8_t>> commands;
};

class MqttSession {
 public:
  explicit MqttSession(const BridgeOptions& options);
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // Opens the TCP (and TLS) connection and sends CONNECT with `will` as
  // the will on `will_topic` (QoS 1). False, with *error, when that fails
  // at once; otherwise the CONNACK arrives through Service().
  bool Connect(const std::string& will_topic, const std::vector<uint8_t>& will,
               std::string* error);
  // Whether a connection exists (CONNACK or not yet).
  bool open() const { return client_ != nullptr; }
  // -1 when not open.
  int socket() const;
  bool want_write() const;
  // Reads what `readable` allows, writes what is queued, keeps the
  // connection alive, and adds what happened to *events. A connection that
  // fails is dropped and reported as lost.
  void Service(bool readable, SessionEvents* events);

  // QoS 1 publish; the message id, or -1 when the connection cannot take
  // it (it is then dropped and the loss reported at the next Service()).
  int Publish(const std::string& topic, const std::vector<uint8_t>& payload);
  bool Subscribe(const std::string& topic);
  // Sends DISCONNECT and closes: the broker then does not publish the will.
  void Disconnect();
  // Closes without a word: the broker publishes the will.
  void Drop();

 private:
  static void OnConnect(mosquitto* client, void* self, int code);
  static void OnDisconnect(mosquitto* client, void* self, int code);
  static void OnPublish(mosquitto* client, void* self, int mid);
  static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message);
  void Lose(const std::string& reason);

  const BridgeOptions& options_;
  mosquitto* client_ = nullptr;
  // Events gathered by the callbacks until Service() hands them over.
  SessionEvents events_;
};

// The text of a CONNACK refusal code.
std::string ConnackText(int code);
// Whether a refusal is about who the bridge is (bad user name or password,
// not authorised): retrying cannot help.
bool CredentialsRefused(int code);

}  // namespace krelsub::bridge
