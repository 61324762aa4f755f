// One auto-reset wake-up event as a 64-byte cell of shared memory.
//
// A cell works on any block that the processes taking part map, at any
// address: it holds no pointer. The table of cells and the claim of a cell
// by a process (event_table.h) and the subscriber's and server's handles on
// it with the pollable descriptor (wakeup_event.h) are layered on top; this
// file is only the cell's format and the lock-free signal and wait on it.
//
// Why the wait cannot miss a signal: the signaller sets the signal bit
// before it loads `waiters`, and a waiter raises `waiters` before it tries
// to consume the bit, all sequentially consistent. So either the signaller
// sees the waiter and wakes the futex, or the waiter sees the bit;
// FUTEX_WAIT only sleeps while the word still holds the value without it.
//
// Why a consumed signal leaves the descriptor quiet: in descriptor mode a
// signaller announces itself in `senders` before it sets the bit and
// withdraws only once its byte is queued, and it wakes a blocked waiter
// only after that. The owner drains before it consumes; when that drain
// took no signaller's byte, the byte of the signal it consumed is still on
// its way, so it waits for the announced senders to finish and drains
// again: no byte of a signal already taken arrives after the last drain. A
// signal set after the consume may lose its byte to the second drain; the
// owner then queues one itself, so a pending signal always leaves the
// descriptor readable.
//
// Why a stale signaller never wakes a later owner: the signal word carries
// the generation of the claim it belongs to, and the signal sets the bit
// with a compare-and-swap that fails once the generation has moved on. A
// check of the generation followed by a plain store would leave a window in
// which the cell could be released and claimed again in between.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace krel::platform {

// Cell layout (64 bytes, one cache line, so a store to one subscriber's
// cell never bounces the line of another):
//
// | offset | size | field           | meaning                                     |
// |--------|------|-----------------|---------------------------------------------|
// | 0      | 4    | owner_pid       | pid of the claimer; 0 after release         |
// | 4      | 4    | generation      | 1..65535, raised at each claim              |
// | 8      | 4    | signalled       | generation << 16 | signal bit; futex word   |
// | 12     | 4    | waiters         | threads inside a blocking wait              |
// | 16     | 4    | descriptor_mode | 1 while the owner's wake socket is bound    |
// | 20     | 4    | senders         | bit 31: owner awaits; below: senders busy   |
// | 24     | 4    | collecting      | 1 while the owner collects its marks        |
// | 28     | 4    | reserved        | zero                                        |
// | 32     | 32   | collect_hints   | 256 bits: which groups of marks may be set  |
//
// Invariant while claimed: signalled >> 16 == generation, and bits 1..15 of
// signalled are 0. The cell's claim lock (an open-file-description lock on
// the cell's own lock byte of the events object, event_object.h), not
// owner_pid, says whether the cell is in use: a dead owner leaves its pid
// behind. Every field is
// accessed atomically.
struct EventCell {
  // pid of the process that claimed the cell; 0 after release
  uint32_t owner_pid;
  // raised at each claim, never 0; the high half of the event handle
  uint32_t generation;
  // bit 0: the event is signalled; bits 16..31: the claim's generation
  uint32_t signalled;
  // number of threads between entering and leaving a blocking wait
  uint32_t waiters;
  // 1 while the owner has a bound wake socket that signals must feed
  uint32_t descriptor_mode;
  // low 31 bits: signallers that saw descriptor mode and have not yet
  // queued their byte; bit 31: the owner waits for them to finish. Not
  // reset by a claim: a sender still busy with an earlier claim balances
  // its own count, and a new owner leaves those out (CellSendersBusy).
  uint32_t senders;
  // 1 while the owner takes the Updated marks of its field slots without the
  // region mutex (see BeginCollect); 0 otherwise
  uint32_t collecting;
  // zero
  uint32_t reserved;
  // Set by the server, taken by the owner: bit n set when a mark of the
  // owner's that hint n stands for may have been set since the owner last
  // took the bit (see HintCollect). A bit set for nothing costs the owner a
  // look; a mark set without its bit is only found by a full look.
  uint32_t collect_hints[8];
};

static_assert(offsetof(EventCell, owner_pid) == 0);
static_assert(offsetof(EventCell, generation) == 4);
static_assert(offsetof(EventCell, signalled) == 8);
static_assert(offsetof(EventCell, waiters) == 12);
static_assert(offsetof(EventCell, descriptor_mode) == 16);
static_assert(offsetof(EventCell, senders) == 20);
static_assert(offsetof(EventCell, collecting) == 24);
static_assert(offsetof(EventCell, reserved) == 28);
static_assert(offsetof(EventCell, collect_hints) == 32);
static_assert(sizeof(EventCell) == 64);

// Cells in the events object. 65,535 so that a cell number (index + 1)
// fills the low 16 bits of a handle without ever being 0.
inline constexpr uint32_t kEventCellCount = 65535;

// A wait without limit, as the Windows INFINITE.
inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;

// The handle stored in a subscriber slot: generation << 16 | (index + 1).
// REQUIRES: generation in 1..65535, index below kEventCellCount.
uint32_t MakeEventHandle(uint32_t generation, uint32_t index);

// Splits a handle; false for a handle no claim can produce (cell number 0,
// generation 0).
bool DecodeEventHandle(uint32_t handle, uint32_t* index, uint32_t* generation);

// Makes a freshly locked cell this process's: raises the generation (65535
// wraps to 1, never 0), stores `pid`, clears the signal, the waiter count
// and descriptor mode. Returns the new generation.
// REQUIRES: the caller holds the cell's claim lock.
uint32_t InitClaimedCell(EventCell* cell, uint32_t pid);

// Gives the cell up: leaves descriptor mode and clears the owner. The
// generation stays, so the next claim moves past it.
// REQUIRES: the caller holds the cell's claim lock; it unlocks afterwards.
void ClearReleasedCell(EventCell* cell);

// What a signal did.
struct SignalOutcome {
  // the cell still belonged to the claim named; false: nothing was done
  bool owned;
  // this signal set the event (it was not signalled before)
  bool set_now;
  // set_now while the owner is in descriptor mode: a wake byte was due
  bool needs_datagram;
  // what sending the wake byte gave (0 when none was due or none sent)
  int32_t send_result;
};

// Queues the wake byte of descriptor mode in the owner's socket; 0 or the
// send's failure.
struct WakeByteSender {
  // the function, or nullptr to send nothing
  int32_t (*send)(void* context);
  // its argument
  void* context;
};

// Sets the event only while the cell still has this owner and generation,
// so a reference that outlived its subscriber never wakes the cell's next
// owner. When it set the event in descriptor mode it sends the wake byte
// through `sender` before it wakes anyone, so a waiter that drains on
// waking finds the byte there. Makes a FUTEX_WAKE only when it set the
// event and a thread is inside a blocking wait: signalling a busy or
// already signalled subscriber costs no system call, and without
// descriptor mode one compare-and-swap (descriptor mode adds two atomic
// additions around the datagram).
SignalOutcome SignalCellIfOwned(EventCell* cell, uint32_t pid, uint32_t generation,
                                WakeByteSender sender = {nullptr, nullptr});

// The owner's wake socket in descriptor mode, for the wait: emptied before
// each attempt to consume the signal, and after one whose byte had not come
// yet, once its sender is done (a signal set meanwhile then gets one byte
// again). A wait that consumed a signal thus leaves the descriptor readable
// only for a signal still pending.
struct DrainHook {
  // empties the socket and returns how many signallers' bytes it took, or
  // nullptr: no descriptor mode
  uint32_t (*drain)(void* context);
  // queues one byte for a signal left pending, or nullptr for none
  void (*rearm)(void* context);
  // their argument
  void* context;
  // senders the owner no longer waits for (they died or stopped before
  // queuing their byte, or belong to an earlier claim); kept by the owner
  // from wait to wait, or nullptr for none
  uint32_t* abandoned_senders;
};

// Waits for the event and consumes it (auto-reset). `timeout_ms` 0 polls,
// kWaitInfinite waits without limit; `spin_us` microseconds of busy polling
// come before blocking. In descriptor mode a consume may also wait, briefly
// and bounded, for a signaller that is still queuing its byte. Returns 0
// when signalled, kWaitTimeout (258) on time-out, or a Windows error code
// when the futex call fails.
// REQUIRES: called by the owner of the cell.
int32_t WaitCell(EventCell* cell, uint32_t timeout_ms, uint32_t spin_us, DrainHook hook);

// Puts the cell into descriptor mode, or out of it. Returns whether the
// event is signalled at that moment: an owner entering the mode must then
// queue a wake byte itself, since a signal that came before the mode was
// visible sent none.
bool SetCellDescriptorMode(EventCell* cell, bool on);

// The collect guard. A subscription takes the Updated marks of its own
// field slots without the region mutex; whoever takes a subscription's
// slots away from it (the server's clean-up) must not free them while it
// does, or a slot claimed again by another subscription would lose a mark.
// The two sides work like Dekker's: the owner raises `collecting`, then
// checks that its subscriber slot is still its own; the one taking the
// slots away first makes the slot no longer the owner's, then waits while
// `collecting` is raised and its owner lives. All four accesses are
// sequentially consistent, so at least one side sees the other: either the
// owner sees its slot gone and takes nothing, or the other side waits for
// the collect to end.
//
// BeginCollect raises the word and EndCollect lowers it (owner only).
void BeginCollect(EventCell* cell);
void EndCollect(EventCell* cell);
// Collect hints. The owner of a cell finds its changed pairs by looking at
// every mark it holds; the server, which knows which marks it set, tells
// it where to look instead: after it sets a mark, it sets the hint bit that
// stands for it (the owner decides what each bit stands for, the server
// only passes a number). The owner takes the bits before it looks at the
// marks they stand for, so a mark set after its look has its bit set again
// for the next collect; the mark is stored before its bit (release) and
// the bit taken before the look (acquire), so a bit taken means its mark
// is seen. The word is stored even when the bit is set already: a look
// that skipped the store could read a bit the owner is taking at that
// moment, before the mark is visible to it, and the mark would then stand
// with no bit. The store is a plain one of the word read with the bit
// added, not a locked read-modify-write, which would wait for every store
// before it: there is one setter at a time, so no other setter's bit is
// lost, and bits the owner took meanwhile that come back only cost it a
// look.
inline constexpr uint32_t kCollectHintWords = 8;
inline constexpr uint32_t kCollectHintCount = kCollectHintWords * 32;

// Sets hint `hint` (below kCollectHintCount). Inline: the update walk
// sets one per slot it marks.
// REQUIRES: no other thread or process sets hints of this cell meanwhile
// (the server sets them under the region mutex).
inline void HintCollect(EventCell* cell, uint32_t hint) {
  std::atomic_ref<uint32_t> word(cell->collect_hints[(hint / 32) % kCollectHintWords]);
  word.store(word.load(std::memory_order_relaxed) | 1u << (hint % 32), std::memory_order_release);
}
// Takes every hint set: `words` gets them, bit n of the whole at bit n % 32
// of word n / 32, and the cell keeps none of them. Owner only.
void TakeCollectHints(EventCell* cell, uint32_t words[kCollectHintWords]);

// Whether the cell's owner `pid` is inside a collect now. A dead owner
// left the word raised: the caller checks that the owner lives.
bool IsCellCollecting(const EventCell* cell, uint32_t pid);

// Whether the cell is signalled now, without consuming it (for checks).
bool IsCellSignalled(const EventCell* cell);

// Signallers busy queuing a byte right now; a new owner starts by leaving
// these out, since none of them sends to its socket.
uint32_t CellSendersBusy(const EventCell* cell);

}  // namespace krel::platform
