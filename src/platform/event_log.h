// The event log: notices for the machine's administrators.
//
// Contract: an event source is registered by name, reports events, and is
// deregistered, as RegisterEventSource / ReportEvent / DeregisterEventSource.
// Here a source is a datagram socket connected to the system log at
// $KREL_EVENTLOG_SOCKET (default /dev/log), and each event is one RFC 5424
// message:
//
//   <14>1 2024-05-01T10:00:00.123456Z host Krelium 4711 8448 - text
//
// with the priority from the event type (information: user.info = 14), the
// source name as app-name, the pid as procid, the event id as msgid, no
// structured data, and the text as the message. The process's own syslog
// identity (openlog) is never touched. When the socket is missing or
// nobody listens, registration fails and the caller reports nothing; a
// report never blocks (a full system log loses the notice).
#pragma once

#include <cstdint>

namespace krel::platform {

inline constexpr const char kEventLogSocketVariable[] = "KREL_EVENTLOG_SOCKET";
inline constexpr const char kDefaultEventLogSocket[] = "/dev/log";

// The library's event source and the event id of its notices.
inline constexpr char kKreliumEventSource[] = "Krelium";
inline constexpr uint32_t kKreliumEventId = 8448;  // 0x2100

// Event types, as the Windows EVENTLOG_*_TYPE values.
inline constexpr uint16_t kEventLogErrorType = 0x0001;
inline constexpr uint16_t kEventLogWarningType = 0x0002;
inline constexpr uint16_t kEventLogInformationType = 0x0004;

class EventSource {
 public:
  EventSource() = default;
  ~EventSource() { Deregister(); }
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // Registers source `name` (printable ASCII without spaces, at most 48
  // characters, as an RFC 5424 app-name). False when the system log cannot
  // be reached or the name is not fit.
  bool Register(const char* name);
  // Reports one event with `text` as its only string. False when it could
  // not be delivered.
  // REQUIRES: registered.
  bool Report(uint16_t type, uint16_t category, uint32_t eventId, const char* text);
  void Deregister();

 private:
  // the socket connected to the system log, or -1
  int fd_ = -1;
  // the registered source name, NUL-terminated
  char name_[49] = {};
};

}  // namespace krel::platform
