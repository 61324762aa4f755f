// Signal and wait on one event cell; see event_cell.h for the protocol.
#include "platform/event/event_cell.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include "platform/clock.h"
#include "platform/event/futex.h"
#include "platform/win_errors.h"

namespace krel::platform {
namespace {

using Word = std::atomic_ref<uint32_t>;
static_assert(Word::is_always_lock_free);
static_assert(alignof(EventCell) >= Word::required_alignment);

constexpr uint32_t kGenerationMask = 0xFFFFu;
constexpr uint32_t kSignalBit = 1u;
constexpr uint32_t kTagMask = 0xFFFF0000u;
constexpr uint32_t kOwnerAwaitsSenders = 0x80000000u;
constexpr uint32_t kSenderCountMask = 0x7FFFFFFFu;
// How long a consume waits for a signaller to queue its byte. That takes
// microseconds; a signaller that has not finished by then was stopped or
// killed on the way, and is waited for no more.
constexpr int64_t kSenderWaitNanos = 100 * 1000000;
constexpr int64_t kNanosPerMicro = 1000;
constexpr int64_t kNanosPerMilli = 1000000;
// Polls between two clock reads while spinning: a clock read costs about
// as much as 64 pauses, so the spin stays close to its bound.
constexpr int kPollsPerClockRead = 64;

void CpuRelax() { __builtin_ia32_pause(); }

// Busy senders beyond those given up on; forgets the given-up ones that
// have finished after all.
uint32_t SendersToAwait(uint32_t word, uint32_t* abandoned) {
  const uint32_t busy = word & kSenderCountMask;
  if (*abandoned > busy) *abandoned = busy;
  return busy - *abandoned;
}

// Returns once every sender announced in the cell (but those given up on)
// has queued its byte, or the bounded wait for them is over.
void AwaitSenders(EventCell* cell, uint32_t* abandoned) {
  uint32_t none = 0;
  if (abandoned == nullptr) abandoned = &none;
  Word senders(cell->senders);
  if (SendersToAwait(senders.load(std::memory_order_seq_cst), abandoned) == 0) return;
  const int64_t deadline = MonotonicNanoseconds() + kSenderWaitNanos;
  senders.fetch_or(kOwnerAwaitsSenders, std::memory_order_seq_cst);
  for (;;) {
    const uint32_t word = senders.load(std::memory_order_seq_cst);
    if (SendersToAwait(word, abandoned) == 0) break;
    const int64_t remaining = deadline - MonotonicNanoseconds();
    if (remaining <= 0) {
      *abandoned = word & kSenderCountMask;
      break;
    }
    if (FutexWait(&cell->senders, word, remaining).outcome == FutexWaitOutcome::kFailed) break;
  }
  senders.fetch_and(~kOwnerAwaitsSenders, std::memory_order_seq_cst);
}

// In descriptor mode empties the socket, then takes the signal. On
// failure `*unsignalled` is the word as found, the value to sleep on.
//
// A byte in the socket before the consume can only be that of the signal
// about to be taken: a later signal's bit, and so its byte, comes after the
// consume. So the usual case (the byte woke the owner, or came before the
// futex wake) costs one drain. When the drain found no signaller's byte,
// the byte is still on its way: its sender is waited for and the socket
// emptied again, and a signal set meanwhile gets its byte back.
bool TryConsume(EventCell* cell, DrainHook hook, uint32_t* unsignalled) {
  const uint32_t from_signallers = hook.drain != nullptr ? hook.drain(hook.context) : 0;
  const uint32_t old = Word(cell->signalled).fetch_and(~kSignalBit, std::memory_order_seq_cst);
  *unsignalled = old & ~kSignalBit;
  const bool consumed = (old & kSignalBit) != 0;
  if (hook.drain != nullptr && consumed && from_signallers == 0) {
    AwaitSenders(cell, hook.abandoned_senders);
    hook.drain(hook.context);
    if (hook.rearm != nullptr &&
        (Word(cell->signalled).load(std::memory_order_seq_cst) & kSignalBit) != 0) {
      hook.rearm(hook.context);
    }
  }
  return consumed;
}

// Busy-polls for at most `spin_ns`; true when it consumed the signal.
bool Spin(EventCell* cell, int64_t spin_ns, DrainHook hook) {
  const int64_t end = MonotonicNanoseconds() + spin_ns;
  uint32_t ignored = 0;
  do {
    for (int i = 0; i < kPollsPerClockRead; ++i) {
      if ((Word(cell->signalled).load(std::memory_order_relaxed) & kSignalBit) != 0 &&
          TryConsume(cell, hook, &ignored)) {
        return true;
      }
      CpuRelax();
    }
  } while (MonotonicNanoseconds() < end);
  return false;
}

}  // namespace

uint32_t MakeEventHandle(uint32_t generation, uint32_t index) {
  return (generation & kGenerationMask) << 16 | (index + 1);
}

bool DecodeEventHandle(uint32_t handle, uint32_t* index, uint32_t* generation) {
  const uint32_t cell_number = handle & 0xFFFFu;
  const uint32_t gen = handle >> 16;
  if (cell_number == 0 || gen == 0) return false;
  *index = cell_number - 1;
  *generation = gen;
  return true;
}

uint32_t InitClaimedCell(EventCell* cell, uint32_t pid) {
  uint32_t generation = (Word(cell->generation).load(std::memory_order_relaxed) + 1) & kGenerationMask;
  if (generation == 0) generation = 1;
  // A waiter of the previous owner that died inside a wait left its count,
  // and one that died inside a collect its guard.
  Word(cell->waiters).store(0, std::memory_order_relaxed);
  Word(cell->collecting).store(0, std::memory_order_relaxed);
  Word(cell->descriptor_mode).store(0, std::memory_order_relaxed);
  for (uint32_t& word : cell->collect_hints) Word(word).store(0, std::memory_order_relaxed);
  Word(cell->generation).store(generation, std::memory_order_release);
  Word(cell->owner_pid).store(pid, std::memory_order_release);
  // Retagging the word last makes every signal aimed at an earlier claim
  // fail from here on, and starts the new claim unsignalled.
  Word(cell->signalled).store(generation << 16, std::memory_order_seq_cst);
  return generation;
}

void BeginCollect(EventCell* cell) {
  Word(cell->collecting).store(1, std::memory_order_seq_cst);
}

void EndCollect(EventCell* cell) {
  Word(cell->collecting).store(0, std::memory_order_release);
}

void TakeCollectHints(EventCell* cell, uint32_t words[kCollectHintWords]) {
  for (uint32_t i = 0; i < kCollectHintWords; ++i) {
    Word word(cell->collect_hints[i]);
    // A clear word is read, not written: most are clear between changes.
    words[i] = word.load(std::memory_order_acquire);
    if (words[i] != 0) words[i] = word.exchange(0, std::memory_order_acq_rel);
  }
}

bool IsCellCollecting(const EventCell* cell, uint32_t pid) {
  auto* word = const_cast<uint32_t*>(&cell->collecting);
  return Word(const_cast<uint32_t&>(cell->owner_pid)).load(std::memory_order_acquire) == pid &&
         Word(*word).load(std::memory_order_seq_cst) != 0;
}

void ClearReleasedCell(EventCell* cell) {
  Word(cell->descriptor_mode).store(0, std::memory_order_release);
  Word(cell->owner_pid).store(0, std::memory_order_release);
}

SignalOutcome SignalCellIfOwned(EventCell* cell, uint32_t pid, uint32_t generation,
                                WakeByteSender sender) {
  SignalOutcome outcome{false, false, false, 0};
  if (pid == 0 || Word(cell->owner_pid).load(std::memory_order_acquire) != pid) return outcome;
  const uint32_t tag = (generation & kGenerationMask) << 16;
  Word word(cell->signalled);
  uint32_t current = word.load(std::memory_order_seq_cst);
  if ((current & kTagMask) != tag) return outcome;
  // Already set: whoever set it wakes the waiters and feeds the socket.
  outcome.owned = true;
  if ((current & kSignalBit) != 0) return outcome;

  // In descriptor mode the byte can only follow the bit; announced before
  // the bit is set, this sender is one the owner waits for after consuming
  // it. (A mode entered just now is seen only after the bit is set: its
  // byte goes unannounced, which at worst leaves one report with nothing to
  // consume, once.)
  Word senders(cell->senders);
  const bool announced = Word(cell->descriptor_mode).load(std::memory_order_seq_cst) != 0;
  if (announced) senders.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    if ((current & kTagMask) != tag) {
      outcome.owned = false;
      break;
    }
    if ((current & kSignalBit) != 0) break;
    if (word.compare_exchange_weak(current, current | kSignalBit, std::memory_order_seq_cst)) {
      outcome.set_now = true;
      break;
    }
  }
  if (outcome.set_now) {
    outcome.needs_datagram = Word(cell->descriptor_mode).load(std::memory_order_seq_cst) != 0;
    if (outcome.needs_datagram && sender.send != nullptr) {
      outcome.send_result = sender.send(sender.context);
    }
  }
  if (announced &&
      (senders.fetch_sub(1, std::memory_order_seq_cst) & kOwnerAwaitsSenders) != 0) {
    FutexWake(&cell->senders, 1);
  }
  // Woken only now, with the byte queued, a waiter drains it on waking.
  // The load still follows the bit's store, so a waiter that raised the
  // count before trying the bit is seen.
  if (outcome.set_now && Word(cell->waiters).load(std::memory_order_seq_cst) != 0) {
    FutexWake(&cell->signalled, 1);
  }
  return outcome;
}

int32_t WaitCell(EventCell* cell, uint32_t timeout_ms, uint32_t spin_us, DrainHook hook) {
  uint32_t unsignalled = 0;
  if (TryConsume(cell, hook, &unsignalled)) return 0;
  if (timeout_ms == 0) return kWaitTimeout;

  const bool unlimited = timeout_ms == kWaitInfinite;
  const int64_t limit_ns = static_cast<int64_t>(timeout_ms) * kNanosPerMilli;
  const int64_t deadline = MonotonicNanoseconds() + limit_ns;
  if (spin_us != 0) {
    int64_t spin_ns = static_cast<int64_t>(spin_us) * kNanosPerMicro;
    if (!unlimited) spin_ns = std::min(spin_ns, limit_ns);
    if (Spin(cell, spin_ns, hook)) return 0;
  }

  Word waiters(cell->waiters);
  waiters.fetch_add(1, std::memory_order_seq_cst);
  int32_t result = kWaitTimeout;
  for (;;) {
    if (TryConsume(cell, hook, &unsignalled)) {
      result = 0;
      break;
    }
    int64_t remaining = -1;
    if (!unlimited) {
      remaining = deadline - MonotonicNanoseconds();
      if (remaining <= 0) break;
    }
    // Woken, interrupted, value changed or timed out: all loop back to the
    // consume attempt, which also absorbs spurious wake-ups.
    FutexWaitResult waited = FutexWait(&cell->signalled, unsignalled, remaining);
    if (waited.outcome == FutexWaitOutcome::kFailed) {
      result = waited.error;
      break;
    }
  }
  waiters.fetch_sub(1, std::memory_order_seq_cst);
  return result;
}

bool SetCellDescriptorMode(EventCell* cell, bool on) {
  Word(cell->descriptor_mode).store(on ? 1 : 0, std::memory_order_seq_cst);
  return (Word(cell->signalled).load(std::memory_order_seq_cst) & kSignalBit) != 0;
}

uint32_t CellSendersBusy(const EventCell* cell) {
  return Word(const_cast<uint32_t&>(cell->senders)).load(std::memory_order_seq_cst) &
         kSenderCountMask;
}

bool IsCellSignalled(const EventCell* cell) {
  // atomic_ref needs a non-const object; the load does not write.
  return (Word(const_cast<uint32_t&>(cell->signalled)).load(std::memory_order_acquire) &
          kSignalBit) != 0;
}

}  // namespace krel::platform
