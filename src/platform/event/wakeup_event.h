// The wake-up event of a subscription, and the server's link to it.
//
// Subscriber side: a WakeupEvent claims a cell of the events object; its
// handle (generation << 16 | cell index + 1, never 0) is what the
// subscriber slot's WakeupEventHandle holds. Wait consumes the signal
// (auto-reset). Descriptor mode, our extension for event loops, gives a
// descriptor that turns readable when the event is signalled, for
// poll/epoll; a following Wait consumes the signal and empties it, so
// after a Wait the descriptor is readable only for a signal still pending.
//
// Server side: a ServerEventLink per subscriber slot stands for the
// duplicate of the subscriber's event handle. It is keyed on the slot's
// current (ProcessId, WakeupEventHandle): connecting checks that the cell
// named by the handle is claimed, by that process, under that generation;
// signalling re-checks the owner and generation atomically with the signal,
// so a link made for an earlier owner never wakes a later one. Connect
// with the slot's present values before each signal: the same pair costs
// nothing, a changed pair (slot claimed again, reconnected subscriber)
// connects anew.
//
// Cost: a signal is one compare-and-swap when the subscriber is not
// blocked in a wait; FUTEX_WAKE only when a thread waits, one datagram
// only in descriptor mode and only when the event was not signalled yet
// (with two atomic additions around it, see event_cell.h).
//
// Neither class is safe for use from two threads at once, except that one
// thread may Wait while another process signals.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/event/event_table.h"
#include "platform/event/wake_socket.h"

namespace krel::platform {

// Connect failures, as OpenProcess and DuplicateHandle report them.
// The process named is gone: the cell is not claimed by anyone any more.
inline constexpr int32_t kLinkProcessGone = 87;    // ERROR_INVALID_PARAMETER
// The handle does not name that process's event (never valid, or the cell
// was claimed again since, by it or another process).
inline constexpr int32_t kLinkHandleMismatch = 6;  // ERROR_INVALID_HANDLE

// Microseconds of spinning before a wait blocks, from $KREL_WAIT_SPIN_US
// (decimal; unset, empty or not a number: 0).
uint32_t WaitSpinFromEnvironment();

class WakeupEvent {
 public:
  WakeupEvent() = default;
  // Releases the event.
  ~WakeupEvent();
  WakeupEvent(const WakeupEvent&) = delete;
  WakeupEvent& operator=(const WakeupEvent&) = delete;

  // Claims a cell: unsignalled, auto-reset, owned by this process. The
  // spin of later waits is read from the environment now. Returns 0, 183
  // when this object holds an event already, or the failure of opening the
  // events object or of the claim (8 when all 65,535 cells are in use).
  int32_t Create();
  // The same, with the claim's search starting at cell `first_index`.
  int32_t CreateFrom(uint32_t first_index);

  bool IsCreated() const { return cell_ != nullptr; }
  // The handle to store in the subscriber slot; 0 while none is created.
  uint32_t handle() const { return handle_; }

  // Waits up to `timeout_ms` (0: poll; 0xFFFFFFFF: no limit) and consumes
  // the signal. Returns 0 when signalled, 258 (WAIT_TIMEOUT) when the time
  // ran out, 6 without an event, or the system's error code.
  int32_t Wait(uint32_t timeout_ms);

  // Binds the event's wake socket and keeps it bound until Release; from
  // then on every signal that sets the event also makes `*fd` readable. An
  // event already signalled makes it readable at once. Calling it again
  // gives the same descriptor. Returns 0, 6 without an event, 183 when the
  // socket name is taken, or a socket error.
  int32_t EnterDescriptorMode(int* fd);
  // The descriptor of descriptor mode; -1 when not in it.
  int descriptor() const { return socket_.fd(); }

  // The collect guard of the cell (event_cell.h): raised around a collect
  // that takes the subscription's marks without the region mutex. Nothing
  // without an event.
  void BeginCollect();
  void EndCollect();
  // Takes the collect hints the server set (event_cell.h); all clear
  // without an event.
  void TakeCollectHints(uint32_t words[kCollectHintWords]);

  // Leaves descriptor mode and gives the cell back. Idempotent.
  // REQUIRES: no thread of this process is inside Wait.
  void Release();

 private:
  static uint32_t DrainSocket(void* self);
  static void RearmSocket(void* self);

  // the process's table; holds the events object open
  std::shared_ptr<EventTable> table_;
  // the claimed cell; nullptr while none
  EventCell* cell_ = nullptr;
  // index of the claimed cell
  uint32_t index_ = 0;
  // the handle given out; 0 while none
  uint32_t handle_ = 0;
  // microseconds to spin before blocking
  uint32_t spin_us_ = 0;
  // bound in descriptor mode only
  WakeSocket socket_;
  // the name socket_ is bound to, for queuing a byte to it
  std::string socket_name_;
  // signallers of the cell that waits no longer wait for (see DrainHook)
  uint32_t abandoned_senders_ = 0;
};

class ServerEventLink {
 public:
  ServerEventLink() = default;
  ServerEventLink(const ServerEventLink&) = delete;
  ServerEventLink& operator=(const ServerEventLink&) = delete;
  ServerEventLink(ServerEventLink&&) noexcept = default;
  ServerEventLink& operator=(ServerEventLink&&) noexcept = default;

  // Links to the event `handle` of process `pid`. Already linked to this
  // pair: 0 at once, with no system call. Otherwise drops the present link
  // and checks the cell: 0, kLinkProcessGone (pid 0, or the cell is not
  // claimed), kLinkHandleMismatch (a handle no claim makes, or the cell is
  // claimed under another owner or generation), or the failure of opening
  // the events object. On failure the link stays empty.
  int32_t Connect(uint32_t pid, uint32_t handle);

  // Signals the linked event. Returns 0, kLinkHandleMismatch when the link
  // is empty or its cell has changed owner or generation since (the link is
  // then dropped), or the datagram's failure in descriptor mode (the event
  // is signalled all the same).
  int32_t Signal();

  bool IsConnected() const { return cell_ != nullptr; }
  // Whether the link is to the event `handle` of process `pid`.
  bool IsLinkedTo(uint32_t pid, uint32_t handle) const {
    return cell_ != nullptr && pid == pid_ && handle == handle_;
  }
  // Whether the linked event's owner is inside a collect (event_cell.h);
  // false when not linked.
  bool OwnerIsCollecting() const;
  // Sets collect hint `hint` of the linked event (event_cell.h); nothing
  // when not linked. A link whose cell was claimed again since sets a bit
  // the new owner did not need: that costs it one look, nothing more.
  void HintCollect(uint32_t hint) const {
    if (cell_ != nullptr) platform::HintCollect(cell_, hint);
  }
  // Drops the link.
  void Disconnect();

 private:
  static int32_t SendWakeByte(void* self);

  // holds the events object open while linked
  std::shared_ptr<EventTable> table_;
  // the linked cell; nullptr while not linked
  EventCell* cell_ = nullptr;
  // the pair linked to
  uint32_t pid_ = 0;
  uint32_t handle_ = 0;
  uint32_t generation_ = 0;
  // the owner's wake socket name, for descriptor mode
  std::string socket_name_;
};

// Keeps this process's opening of the events object for as long as it
// lives, so that a run of links made and dropped one after another (a
// sweep's look at each owner's collect guard) opens the object once
// instead of opening, and when nobody else holds it making and removing,
// it every time. An object that cannot be opened holds nothing; the links
// then open their own as usual.
class EventsHold {
 public:
  EventsHold() { (void)EventTable::Acquire(&table_); }

 private:
  std::shared_ptr<EventTable> table_;
};

}  // namespace krel::platform
