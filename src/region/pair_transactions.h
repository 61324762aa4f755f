// The region's transactions on many pairs at once, and the server's and
// the collect's walks: each one takes the region from one consistent state
// to the next. (One pair's claim and release are composed by KrelField from
// the steps of field_chains.h.)
//
//   SubscriberPairRelease  every pair of one subscriber, in slices of a
//                        bounded number, newest first
//   FindFieldHead        the head of a record's list that has a field id
//   MarkFieldChange      the update walk: the slots of one pair that an
//                        update's quality reaches, marked
//   TakeChangedFields    a collect: the marks of one subscription's own
//                        slots taken, without the region mutex
//   Raise/LowerSubscriberCounter  a record's count of holders
//
// They work on any laid-out region (a mapped segment or a plain buffer)
// and know nothing of the processes around them; KrelField, KrelRecord,
// KrelSubscriber and the manager keep the bookkeeping and call these.
//
// REQUIRES for all but TakeChangedFields: region.IsConsistent(), and the
// caller holds the region mutex. Every based offset is checked before it is
// followed and every walk is bounded (field_chains.h); a damaged chain
// ends a transaction with kRegionDamaged before it has written anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "region/field_chains.h"

namespace krel {

// Releasing every pair of one subscriber, in slices that each leave the
// region consistent, so that the mutex need only be held for one slice at
// a time. Pairs go newest first, each taken from the front of the
// subscriber's chain (no walk to find it), so the whole costs one walk of
// the chain plus, per pair, the record-side walk that finds its place.
// Each record's SubscriberCounter is lowered when the subscriber's last
// pair on it goes.
//
// REQUIRES between slices: nobody else adds or releases this subscriber's
// pairs (its owner's thread releases them, or the server's clean-up, which
// has taken the subscriber slot first).
class SubscriberPairRelease {
 public:
  // Counts the subscriber's pairs per record (one walk of its chain).
  // kE_INVALIDARG for a subscriber index outside the region,
  // kRegionDamaged when the chain cannot be walked.
  // With `record_side_done` the slots are already off their record lists
  // and same-field chains (SweptRecordSide): only the subscriber's chain
  // and the slots themselves are left to release.
  ResultCode Begin(const RegionView& region, int32_t subscriber_index,
                   bool record_side_done = false);
  // Releases at most `budget` more pairs. kRegionDamaged when a chain
  // cannot be walked: the pairs released so far stay released, the others
  // untouched.
  ResultCode Continue(const RegionView& region, uint32_t budget);
  // Every pair is released.
  bool done() const { return left_ == 0; }
  uint32_t released() const { return released_; }

 private:
  int32_t subscriber_ = -1;
  bool record_side_done_ = false;
  // pairs not yet released, per record id
  std::unordered_map<int32_t, uint32_t> left_per_record_;
  uint32_t left_ = 0;
  uint32_t released_ = 0;
};

// The record side of releasing several subscribers at once (the server's
// sweep and key check): every slot of theirs leaves its record list or
// same-field chain, each pair's chain walked once for all of them. One
// subscriber at a time would walk a pair held by S subscribers once per
// holder, S x S steps for the pair; here the whole costs the pairs held
// plus one walk of each chain they are on. Their subscriber chains are not
// touched: SubscriberPairRelease (record_side_done) releases the slots
// afterwards, from the front of each chain.
//
// In between, such a slot is claimed and on its subscriber's chain but on
// no record chain: the state a removal cut short leaves, which the check
// after a holder's death tolerates and the repair finishes. A slot noted
// on a subscriber chain that its record's chains do not lead to is taken
// as off them already.
//
// REQUIRES between slices: nobody else adds or releases these
// subscribers' pairs (the server has taken their slots first).
class SweptRecordSide {
 public:
  // The subscribers (each index inside the region) whose slots go.
  SweptRecordSide(const RegionView& region, const std::vector<int32_t>& subscriber_indices);
  // Unlinks the slots of about `budget` more slots visited, a whole pair's
  // chain at a time. kRegionDamaged when a chain cannot be walked, and
  // kE_INVALIDARG for a subscriber index outside the region: then no slot
  // of theirs may be released (some may still be on their record chains).
  ResultCode Continue(const RegionView& region, uint32_t budget);
  bool done() const { return next_subscriber_ >= subscribers_.size(); }

 private:
  // Unlinks every slot of a swept subscriber from the chain of `slot`'s
  // pair, `slot` included.
  ResultCode UnlinkPair(const RegionView& region, const KrelFieldStruct* slot, uint32_t* visited);
  void MarkOff(const RegionView& region, const KrelFieldStruct* slot);
  bool IsOff(const RegionView& region, const KrelFieldStruct* slot) const;

  std::vector<int32_t> subscribers_;
  // by subscriber index: whether its slots go
  std::vector<char> swept_;
  // by field slot index: already off the record side
  std::vector<bool> off_;
  size_t next_subscriber_ = 0;
  // the next slot of subscribers_[next_subscriber_]'s chain to look at
  BasedOffset cursor_ = 0;
  bool cursor_set_ = false;
};

// The head of record `entry`'s list whose FieldId is `field_tag`, into
// *head (nullptr when there is none). kRegionDamaged when the list cannot
// be walked.
ResultCode FindFieldHead(const RegionView& region, const KrelRecordStruct* entry,
                         int32_t field_tag, KrelFieldStruct** head);

// Updated is set by the server and taken by the owner with atomic byte
// operations: a collect does not hold the region mutex.
inline std::atomic_ref<uint8_t> UpdatedMark(KrelFieldStruct* slot) {
  return std::atomic_ref<uint8_t>(slot->Updated);
}

// The owner's clear of a mark it found set. A plain store, not an
// exchange: only the owner clears, so the mark it read stays 1 until this
// store, and a change the server marks in between is in the report being
// made. A locked exchange would wait for the slot's line to come back from
// the server before the collect goes on; the store does not.
//
// A change absorbed so must be seen by the owner's reads after the collect
// (the value it then looks up), or it is lost: the server skips a mark it
// reads as still set (MarkFieldChange), having stored the change before
// (its update holds the region mutex, a full barrier, between the two). A
// plain store may wait in the processor's store buffer while later loads
// go ahead, so that the server still reads 1 while the owner reads the old
// value. The owner's side of the barrier is the fence MarkClears makes
// once per collect that cleared a mark, on every way out of it.
inline void ClearUpdatedMark(KrelFieldStruct* slot) {
  UpdatedMark(slot).store(0, std::memory_order_relaxed);
}

// The clears of one collect (use Clear, never ClearUpdatedMark alone), and
// a full fence when the collect ends, however it ends, once any was made.
class MarkClears {
 public:
  MarkClears() = default;
  MarkClears(const MarkClears&) = delete;
  MarkClears& operator=(const MarkClears&) = delete;
  ~MarkClears() {
    if (any_) std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  void Clear(KrelFieldStruct* slot) {
    ClearUpdatedMark(slot);
    any_ = true;
  }

 private:
  bool any_ = false;
};

// Marks the slots of the same-field chain from `head` that an update
// reaches: a slot whose QualityRequired is 0 takes every update, any other
// only one whose quality bit shares a bit with it (both as signed 16-bit
// values). `quality_bit()` is asked at most once, and only when some slot
// has a mask. For each slot marked, in chain order, `on_marked(slot)` runs
// after its Updated mark is set. Returns kOk, or kRegionDamaged when the
// chain breaks (the slots before the break are marked).
template <typename QualityBit, typename OnMarked>
ResultCode MarkFieldChange(const RegionView& region, KrelFieldStruct* head,
                           QualityBit quality_bit, OnMarked on_marked) {
  bool have_quality = false;
  int16_t quality = 0;
  return VisitSameFieldChain(region, head, [&](KrelFieldStruct* slot) {
    // The next member's line is asked for now, for writing, so that it is
    // on its way while this one is marked. Only a hint to the processor:
    // the walk checks the link before it follows it, and a prefetch never
    // faults, so the offset is only kept inside the mapping here.
    if (const BasedOffset next = slot->SamePointer; next != 0 && next < region.mapped_size()) {
      __builtin_prefetch(region.base() + next, 1);
    }
    if (slot->QualityRequired != 0) {
      if (!have_quality) {
        quality = quality_bit();
        have_quality = true;
      }
      if ((quality & slot->QualityRequired) == 0) return true;
    }
    // A mark still set is only read: writing it again would take the
    // slot's line from its owner, whose collect reads it, for nothing.
    std::atomic_ref<uint8_t> mark = UpdatedMark(slot);
    if (mark.load(std::memory_order_relaxed) == 0) mark.store(1, std::memory_order_relaxed);
    on_marked(slot);
    return true;
  });
}

// One pair of a subscription as a collect visits it.
struct CollectEntry {
  int32_t record_id;
  int32_t field_tag;
  // the subscription's own field slot for the pair
  int32_t slot_index;
};

// Takes the marks of `plan`'s slots, in plan order: each set mark is
// cleared (ClearUpdatedMark) and its pair appended to `changed`. A mark the
// server sets meanwhile is taken now or left for the next collect, never
// lost; a mark is never taken twice. No lock: the slots are the caller's
// own (see the REQUIRES). Cost: one byte load per pair, and a byte store
// per pair that changed. kRegionDamaged, with `changed` holding
// what was taken before, when a plan entry names no slot of the region or
// a slot that holds another pair. An allocation failure of `changed` is
// thrown before the mark it was for is cleared.
// REQUIRES: region.IsConsistent(); every slot of the plan belongs to the
// caller, and nobody frees it before the call returns (whoever may take a
// subscription's pairs away waits for its collect to end).
ResultCode TakeChangedFields(const RegionView& region, const std::vector<CollectEntry>& plan,
                             std::vector<_IDANDFT>* changed);

// A record's count of the subscriptions that hold a pair on it, which the
// server reads without the mutex: raised, or lowered but never below 0,
// with one atomic store. Nothing for a record id outside the table.
void RaiseSubscriberCounter(const RegionView& region, int32_t record_id);
void LowerSubscriberCounter(const RegionView& region, int32_t record_id);

}  // namespace krel
