// The pollable side of a wake-up event: datagram sockets in the abstract
// AF_UNIX namespace.
//
// An owner in descriptor mode binds a socket named after its event handle;
// a signal also sends one byte there without blocking, so the socket turns
// readable for poll/epoll. A full queue means bytes are already waiting,
// which says "signalled" just as well, so a send that would block is a
// success. Abstract names vanish with the socket, so a process that dies
// leaves nothing behind.
#pragma once

#include <cstdint>
#include <string>

namespace krel::platform {

// What a wake byte says: sent by a signaller for the signal it set, or by
// the owner itself for a signal that was already pending.
inline constexpr char kSignallerWakeByte = 1;
inline constexpr char kOwnerWakeByte = 2;

// The abstract address of the wake socket of `handle`: a leading NUL,
// then $KREL_IPC_PREFIX (as `prefix`), "KRELIUM_SUBSCRIPTION." and the
// handle in decimal.
std::string WakeSocketName(const std::string& prefix, uint32_t handle);

// A bound, non-blocking receiving socket. Movable, closes on destruction.
class WakeSocket {
 public:
  WakeSocket() = default;
  ~WakeSocket();
  WakeSocket(WakeSocket&& other) noexcept;
  WakeSocket& operator=(WakeSocket&& other) noexcept;
  WakeSocket(const WakeSocket&) = delete;
  WakeSocket& operator=(const WakeSocket&) = delete;

  // Creates the socket and binds it to `name` (from WakeSocketName).
  // Returns 0 or a Windows error code (183 when the name is taken).
  int32_t Bind(const std::string& name);
  // Empties the queue and returns how many of the bytes taken were
  // kSignallerWakeByte. Never blocks.
  uint32_t Drain() const;
  // Whether a socket is bound.
  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor, for poll/epoll only; -1 when none.
  int fd() const { return fd_; }
  void Close();

 private:
  // the bound socket, or -1
  int fd_ = -1;
};

// An unbound sending socket, shared by all the signals a process sends.
// Sending is safe from several threads at once.
class WakeSender {
 public:
  // Makes the socket; a failure is kept and returned by every send.
  WakeSender();
  ~WakeSender();
  WakeSender(const WakeSender&) = delete;
  WakeSender& operator=(const WakeSender&) = delete;

  // Sends `byte` to `name` without blocking. 0 when it was queued or the
  // queue was already full; 2 when nobody is bound there; another Windows
  // error code when the socket cannot be made or the send fails otherwise.
  int32_t SendWakeByte(const std::string& name, char byte = kSignallerWakeByte);
  // How many datagrams this process tried to send: a test hook.
  static uint64_t SendCallCount();

 private:
  // the socket, or -1 when it could not be made
  int fd_ = -1;
  // why the socket could not be made; 0 when it was
  int32_t open_error_ = 0;
};

}  // namespace krel::platform
