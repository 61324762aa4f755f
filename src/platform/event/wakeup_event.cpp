// Subscriber events and server links over the events object.
#include "platform/event/wakeup_event.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/process.h"
#include "platform/win_errors.h"

namespace krel::platform {
namespace {

constexpr const char kSpinVariable[] = "KREL_WAIT_SPIN_US";

// One unbound sending socket for every wake byte the process sends; made
// on the first one, kept for the life of the process.
WakeSender& ProcessWakeSender() {
  static WakeSender* sender = new WakeSender;
  return *sender;
}

}  // namespace

uint32_t WaitSpinFromEnvironment() {
  const char* text = std::getenv(kSpinVariable);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || value > UINT32_MAX) return 0;
  return static_cast<uint32_t>(value);
}

// ---- WakeupEvent ----

WakeupEvent::~WakeupEvent() { Release(); }

int32_t WakeupEvent::Create() { return CreateFrom(kEventCellCount); }

int32_t WakeupEvent::CreateFrom(uint32_t first_index) {
  if (cell_ != nullptr) return kErrorAlreadyExists;
  std::shared_ptr<EventTable> table;
  int32_t error = EventTable::Acquire(&table);
  if (error != 0) return error;
  uint32_t index = 0;
  uint32_t generation = 0;
  // kEventCellCount is no cell: it stands for "start at the header's hint".
  error = first_index >= kEventCellCount
              ? table->Claim(CurrentProcessId(), &index, &generation)
              : table->ClaimFrom(first_index, CurrentProcessId(), &index, &generation);
  if (error != 0) return error;
  table_ = std::move(table);
  cell_ = table_->cell(index);
  index_ = index;
  handle_ = MakeEventHandle(generation, index);
  spin_us_ = WaitSpinFromEnvironment();
  // Whoever is busy signalling the cell now aims at an earlier claim.
  abandoned_senders_ = CellSendersBusy(cell_);
  return 0;
}

uint32_t WakeupEvent::DrainSocket(void* self) {
  return static_cast<WakeupEvent*>(self)->socket_.Drain();
}

void WakeupEvent::RearmSocket(void* self) {
  // A failed send leaves the pending signal unreported on the descriptor
  // until the next one; Wait still finds it.
  ProcessWakeSender().SendWakeByte(static_cast<WakeupEvent*>(self)->socket_name_, kOwnerWakeByte);
}

int32_t WakeupEvent::Wait(uint32_t timeout_ms) {
  if (cell_ == nullptr) return kErrorInvalidHandle;
  DrainHook hook{nullptr, nullptr, nullptr, nullptr};
  if (socket_.IsOpen()) {
    hook = DrainHook{&WakeupEvent::DrainSocket, &WakeupEvent::RearmSocket, this,
                     &abandoned_senders_};
  }
  return WaitCell(cell_, timeout_ms, spin_us_, hook);
}

int32_t WakeupEvent::EnterDescriptorMode(int* fd) {
  if (cell_ == nullptr) return kErrorInvalidHandle;
  if (!socket_.IsOpen()) {
    const std::string name = WakeSocketName(table_->prefix(), handle_);
    const int32_t error = socket_.Bind(name);
    if (error != 0) return error;
    socket_name_ = name;
    // A signal that came before the mode was visible sent no byte.
    if (SetCellDescriptorMode(cell_, true)) {
      const int32_t sent = ProcessWakeSender().SendWakeByte(name, kOwnerWakeByte);
      if (sent != 0) {
        SetCellDescriptorMode(cell_, false);
        socket_.Close();
        socket_name_.clear();
        return sent;
      }
    }
  }
  *fd = socket_.fd();
  return 0;
}

void WakeupEvent::BeginCollect() {
  if (cell_ != nullptr) platform::BeginCollect(cell_);
}

void WakeupEvent::EndCollect() {
  if (cell_ != nullptr) platform::EndCollect(cell_);
}

void WakeupEvent::TakeCollectHints(uint32_t words[kCollectHintWords]) {
  if (cell_ != nullptr) {
    platform::TakeCollectHints(cell_, words);
  } else {
    for (uint32_t i = 0; i < kCollectHintWords; ++i) words[i] = 0;
  }
}

void WakeupEvent::Release() {
  if (cell_ == nullptr) return;
  // The cell leaves descriptor mode (inside Release) before the socket
  // closes, so a signaller that still sees the mode finds a bound socket or
  // at worst a refused send.
  table_->Release(index_);
  socket_.Close();
  socket_name_.clear();
  abandoned_senders_ = 0;
  cell_ = nullptr;
  handle_ = 0;
  index_ = 0;
  table_.reset();
}

// ---- ServerEventLink ----

int32_t ServerEventLink::Connect(uint32_t pid, uint32_t handle) {
  if (cell_ != nullptr && pid == pid_ && handle == handle_) return 0;
  Disconnect();
  if (pid == 0) return kLinkProcessGone;
  uint32_t index = 0;
  uint32_t generation = 0;
  if (!DecodeEventHandle(handle, &index, &generation) || index >= kEventCellCount) {
    return kLinkHandleMismatch;
  }
  std::shared_ptr<EventTable> table;
  int32_t error = EventTable::Acquire(&table);
  if (error != 0) return error;
  bool claimed = false;
  error = table->IsClaimed(index, &claimed);
  if (error != 0) return error;
  // The lock outlives no process: an unclaimed cell's owner is gone, even
  // though its pid and generation are still written in it.
  if (!claimed) return kLinkProcessGone;
  EventCell* cell = table->cell(index);
  if (std::atomic_ref<uint32_t>(cell->owner_pid).load(std::memory_order_acquire) != pid ||
      std::atomic_ref<uint32_t>(cell->generation).load(std::memory_order_acquire) != generation) {
    return kLinkHandleMismatch;
  }
  table_ = std::move(table);
  cell_ = cell;
  pid_ = pid;
  handle_ = handle;
  generation_ = generation;
  socket_name_ = WakeSocketName(table_->prefix(), handle);
  return 0;
}

int32_t ServerEventLink::SendWakeByte(void* self) {
  return ProcessWakeSender().SendWakeByte(static_cast<ServerEventLink*>(self)->socket_name_);
}

int32_t ServerEventLink::Signal() {
  if (cell_ == nullptr) return kLinkHandleMismatch;
  // The byte goes out inside the signal, before any waiter is woken.
  const SignalOutcome outcome =
      SignalCellIfOwned(cell_, pid_, generation_, WakeByteSender{&ServerEventLink::SendWakeByte, this});
  if (!outcome.owned) {
    Disconnect();
    return kLinkHandleMismatch;
  }
  return outcome.send_result;
}

bool ServerEventLink::OwnerIsCollecting() const {
  return cell_ != nullptr && IsCellCollecting(cell_, pid_);
}

void ServerEventLink::Disconnect() {
  cell_ = nullptr;
  pid_ = 0;
  handle_ = 0;
  generation_ = 0;
  socket_name_.clear();
  table_.reset();
}

}  // namespace krel::platform
