/*
 * Drives one libmosquitto client at a time for the bridge's poll loop. Connect makes and
 * configures a fresh client, and Service then runs the library's read, write and upkeep steps. The
 * callbacks run inside those library calls and only record what they see in events_, which Service
 * copies out and clears. A failed library call goes through Lose, which notes the reason and
 * destroys the client, so client_ being null is what tells the other methods that there is no
 * connection.
 */
#include "bridge/mqtt_session.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace krelsub::bridge {
namespace {

// The library's global set-up must come before any other call to it; the once flag lets several
// sessions be made without repeating it.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// MOSQ_ERR_ERRNO only says that the reason is in errno, so the text has to be made before another
// call can overwrite it.
std::string MosquittoText(int code) {
  if (code == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(code);
}

}  // namespace

std::string ConnackText(int code) { return mosquitto_connack_string(code); }

bool CredentialsRefused(int code) {
  // MQTT 3.1.1: 4 bad user name or password, 5 not authorised.
  return code == 4 || code == 5;
}

MqttSession::MqttSession(const BridgeOptions& options) : options_(options) { InitLibraryOnce(); }

MqttSession::~MqttSession() { Drop(); }

bool MqttSession::Connect(const std::string& will_topic, const std::vector<uint8_t>& will,
                          std::string* error) {
  // Events of the earlier client are cleared with it: message ids start again with a new client,
  // so an old acknowledgement could otherwise match a new message.
  Drop();
  events_ = SessionEvents{};
  // The true asks for a clean session. The last argument is what the callbacks receive as `self`,
  // so the session must stay at this address while the client lives.
  client_ = mosquitto_new(options_.client_id.c_str(), true, this);
  if (client_ == nullptr) {
    *error = "cannot make an MQTT client: " + std::string(std::strerror(errno));
    return false;
  }
  mosquitto_connect_callback_set(client_, OnConnect);
  mosquitto_disconnect_callback_set(client_, OnDisconnect);
  mosquitto_publish_callback_set(client_, OnPublish);
  mosquitto_message_callback_set(client_, OnMessage);
  // The bridge bounds what is in flight itself (its window).
  mosquitto_max_inflight_messages_set(client_, 0);
  // A change goes out when it is read, not when Nagle's algorithm has
  // gathered enough behind it.
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  int rc = MOSQ_ERR_SUCCESS;
  // A password without a user name is not used. A null password means none is sent, which differs
  // from an empty one.
  if (!options_.username.empty()) {
    rc = mosquitto_username_pw_set(client_, options_.username.c_str(),
                                   options_.has_password ? options_.password.c_str() : nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS && options_.broker.tls) {
    // Only the CA file is given, to check the broker's certificate; the bridge presents no
    // certificate of its own.
    rc = mosquitto_tls_set(client_, options_.tls_ca.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    // The will travels inside the CONNECT packet, so it has to be set before mosquitto_connect. It
    // is not retained.
    rc = mosquitto_will_set(client_, will_topic.c_str(), static_cast<int>(will.size()),
                            will.data(), 1, false);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "cannot set the MQTT client up: " + MosquittoText(rc);
    // Dropped only after the text is made, since closing can change errno.
    Drop();
    return false;
  }
  // Success here means that the connection is open, not that the broker accepted it: that is known
  // when OnConnect has run.
  rc = mosquitto_connect(client_, options_.broker.host.c_str(), options_.broker.port,
                         static_cast<int>(options_.keepalive_seconds));
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = "cannot connect to " + options_.broker.host + ":" +
             std::to_string(options_.broker.port) + ": " + MosquittoText(rc);
    Drop();
    return false;
  }
  return true;
}

int MqttSession::socket() const { return client_ == nullptr ? -1 : mosquitto_socket(client_); }

bool MqttSession::want_write() const {
  return client_ != nullptr && mosquitto_want_write(client_);
}

void MqttSession::Service(bool readable, SessionEvents* events) {
  if (client_ == nullptr) {
    // A loss found by Publish or Subscribe was reported by their result.
    events_ = SessionEvents{};
    return;
  }
  {
    int rc = MOSQ_ERR_SUCCESS;
    if (readable) rc = mosquitto_loop_read(client_, 64);
    if (rc == MOSQ_ERR_SUCCESS && client_ != nullptr && mosquitto_want_write(client_)) {
      rc = mosquitto_loop_write(client_, 64);
    }
    if (rc == MOSQ_ERR_SUCCESS && client_ != nullptr) rc = mosquitto_loop_misc(client_);
    // If OnDisconnect has already noted a reason during these calls, Lose keeps that one.
    if (rc != MOSQ_ERR_SUCCESS && client_ != nullptr) Lose(MosquittoText(rc));
    // A disconnect reported by a callback leaves the client to be dropped
    // here, outside libmosquitto's own calls.
    if (events_.lost) Drop();
  }
  // Callbacks may have run during the calls above.
  events->connack |= events_.connack;
  events->accepted |= events_.accepted;
  // The code is copied only with a CONNACK, so a call without one leaves an earlier code in
  // *events alone. A refusal and the loss that follows it may arrive in the same call.
  if (events_.connack) events->connack_code = events_.connack_code;
  if (events_.lost) {
    events->lost = true;
    events->lost_reason = events_.lost_reason;
  }
  events->acknowledged.insert(events->acknowledged.end(), events_.acknowledged.begin(),
                              events_.acknowledged.end());
  for (auto& c : events_.commands) events->commands.push_back(std::move(c));
  events_ = SessionEvents{};
}

// The id returned is the one OnPublish later reports, which is how the caller matches an
// acknowledgement to its message.
int MqttSession::Publish(const std::string& topic, const std::vector<uint8_t>& payload) {
  if (client_ == nullptr) return -1;
  int mid = 0;
  const int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    Lose("publish failed: " + MosquittoText(rc));
    return -1;
  }
  return mid;
}

bool MqttSession::Subscribe(const std::string& topic) {
  if (client_ == nullptr) return false;
  const int rc = mosquitto_subscribe(client_, nullptr, topic.c_str(), 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    Lose("subscribe failed: " + MosquittoText(rc));
    return false;
  }
  return true;
}

void MqttSession::Disconnect() {
  if (client_ == nullptr) return;
  mosquitto_disconnect(client_);
  // Lets the DISCONNECT packet out before the socket closes.
  mosquitto_loop_write(client_, 1);
  Drop();
}

void MqttSession::Drop() {
  if (client_ == nullptr) return;
  mosquitto* client = client_;
  // Cleared before the destroy, so that the session never holds a pointer to a client being freed.
  client_ = nullptr;
  mosquitto_destroy(client);
}

void MqttSession::Lose(const std::string& reason) {
  // The first reason is kept, as later errors are often only its consequences.
  if (!events_.lost) {
    events_.lost = true;
    events_.lost_reason = reason;
  }
  Drop();
}

void MqttSession::OnConnect(mosquitto*, void* self, int code) {
  auto* session = static_cast<MqttSession*>(self);
  session->events_.connack = true;
  session->events_.accepted = code == 0;
  session->events_.connack_code = code;
}

// Only records the loss: libmosquitto is still using the client while this runs, so destroying it
// here would pull it from under the library.
void MqttSession::OnDisconnect(mosquitto*, void* self, int code) {
  auto* session = static_cast<MqttSession*>(self);
  if (!session->events_.lost) {
    session->events_.lost = true;
    session->events_.lost_reason =
        code == 0 ? "disconnected" : "connection lost: " + MosquittoText(code);
  }
}

void MqttSession::OnPublish(mosquitto*, void* self, int mid) {
  static_cast<MqttSession*>(self)->events_.acknowledged.push_back(mid);
}

// The payload is copied because the library frees the message after the callback returns. An empty
// payload gives an empty command.
void MqttSession::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  const auto* bytes = static_cast<const uint8_t*>(message->payload);
  static_cast<MqttSession*>(self)->events_.commands.emplace_back(bytes,
                                                                 bytes + message->payloadlen);
}

}  // namespace krelsub::bridge
