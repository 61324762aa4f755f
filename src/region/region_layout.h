// The byte layout of the subscription region.
//
// Every process maps the region at its own address, so links inside it are
// based offsets: unsigned 32-bit offsets from the start of the region, 0
// meaning none (offset 0 is the header, so no slot ever sits there). The
// region is also a file format (the saved subscriptions file is its byte
// image), so every offset, width and reserved byte below binds. All
// integers are little-endian. S = MaxSubscribers, P = MaxRecordFieldPairs.
//
// Sections, in this order and without gaps:
//
//   section                     begins at              size in bytes
//   KrelSubscriptionHeader      0                      336
//   record table, 2,097,152 x   336 (RecordArrayPtr)   16,777,216
//     KrelRecordStruct
//   subscriber bitmap           16,777,552             4 x (S/32 + 1)
//   subscriber slots            SubscriberListPointer  216 x S
//   field bitmap                FieldBitsMapPointer    4 x (S*P/32 + 1)
//   field slots                 FieldListPointer       28 x S x P
//
// Bitmaps: slot i is bit i mod 32 (bit 0 least significant) of word i/32.
// A set bit means free. Each bitmap has one word more than its slots need;
// set-up sets every bit, those past the last slot included, and they are
// never cleared.
//
// Invariants: a slot is in use exactly when its bit is clear;
// TotalSubscribers and TotalRecordFieldPairs count the clear bits of real
// slots; a released slot is zeroed right after its release (the server's
// sweep then writes State 2 into the zeroed subscriber slot), so a free
// subscriber slot has ProcessId 0 and a free field slot RecordId 0 and
// FieldId 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KrelSubAPI.h"

// A based offset into the region; 0 means none.
using BasedOffset = uint32_t;

// Record ids index the record table directly: 0 to 2,097,151.
inline constexpr uint32_t kRecordTableEntries = 0x200000;
// Bytes of the header, and where the record table begins.
inline constexpr uint32_t kHeaderSize = 336;
// Bytes of the record table: 2,097,152 entries of 8 bytes.
inline constexpr uint32_t kRecordTableSize = kRecordTableEntries * 8;
// The region version set-up writes.
inline constexpr int32_t kRegionVersion = 2;
// Bytes of CachedLocation, terminator included.
inline constexpr size_t kCachedLocationSize = 260;
// Smallest per-queue size limit, in units of 1024 bytes.
inline constexpr uint32_t kMinCachedFileSize = 1024;
// Largest: the size in bytes must fit the queue's 32-bit signed file size.
inline constexpr uint32_t kMaxCachedFileSize = 0x7FFFFFFFu / 1024;
// Longest subscription name, without its terminator.
inline constexpr size_t kMaxSubscriberNameLength = 31;

// The region's structs are packed to 4 bytes: a subscriber slot may begin
// at an offset that is 4 but not 8 modulo 8 (the subscriber bitmap has an
// odd number of words for S < 32), so LastReadTime must not demand 8.
#pragma pack(push, 4)

// The header, 336 bytes at offset 0.
struct KrelSubscriptionHeader {
  // Layout version, always 2.
  int32_t Version;
  // Folder of the subscribers' cache queues, NUL-terminated.
  char CachedLocation[kCachedLocationSize];
  // Database key the subscriptions belong to; set-up sets bit 0 of
  // Key.Microseconds (offset 268).
  _XUSTS Key;
  // S: number of subscriber slots.
  uint32_t MaxSubscribers;
  // P: pairs one subscriber may hold; the region has S x P field slots.
  uint32_t MaxRecordFieldPairs;
  // Subscriber slots in use.
  int32_t TotalSubscribers;
  // Field slots in use.
  int32_t TotalRecordFieldPairs;
  // Region size from ComputeSharedMemorySize (unrounded).
  uint32_t TotalReservedMem;
  // Committed-memory count; nothing writes it, so it reads 0.
  int32_t TotalCommittedMem;
  // Search hint of the subscriber allocator.
  int32_t NextSubscriberIndex;
  // Subscriber bitmap.
  BasedOffset SubscriberBitsMapPtr;
  // First subscriber slot.
  BasedOffset SubscriberListPointer;
  // Search hint of the field allocator.
  int32_t NextFieldIndex;
  // Field bitmap.
  BasedOffset FieldBitsMapPointer;
  // First field slot.
  BasedOffset FieldListPointer;
  // Size limit of each cache queue, units of 1024 bytes, at least 1024.
  uint32_t CachedFileSize;
  // Default subscriber time-out in minutes.
  uint32_t Timeout;
  // Queue size at which queuing stops, units of 1024 bytes.
  uint32_t StopQueuingFileSize;
  // Record table; always 336.
  BasedOffset RecordArrayPointer;
};

// One record table entry, 8 bytes, at RecordArrayPointer + 8 x record id.
struct KrelRecordStruct {
  // Head of the record list (field slots in ascending FieldId order).
  BasedOffset FirstFieldEntry;
  // Subscriptions holding at least one pair of this record; never below 0.
  int16_t SubscriberCounter;
  // Never read or written.
  uint8_t Reserved[2];
};

// One subscriber slot, 216 bytes, slot i at SubscriberListPointer + 216 x i.
struct KrelSubscriberStruct {
  // Base name of the subscriber's executable, NUL-terminated.
  char ExecutableName[128];
  // Subscription name, at most 31 characters and NUL; unique among slots
  // without regard to case.
  char SubscriberName[32];
  // Last activity of the subscriber, a DATE of the UTC time.
  double LastReadTime;
  // Process holding the subscription; 0 in a free slot.
  int32_t ProcessId;
  // The subscriber's wake-up event handle.
  uint32_t WakeupEventHandle;
  // Head of the subscriber chain.
  BasedOffset FirstFieldEntry;
  // Time-out in minutes.
  int32_t Timeout;
  // Field slots this subscriber holds.
  int32_t TotalRecordField;
  // Carried over by a restore from a saved image, else untouched.
  uint8_t Reserved188[4];
  // Never read or written.
  uint8_t Reserved192[16];
  // Slot state: 0 free, 1 active, 2 swept by the server, 4 invalidated.
  int16_t State;
  // 1 when the subscriber keeps a value cache.
  uint8_t IsCacheOn;
  // 1 when an update waits to be signalled.
  uint8_t NeedToWakeUp;
  // Never read or written.
  uint8_t Reserved212[4];
};

// Subscriber slot states.
inline constexpr int16_t kSlotFree = 0;
inline constexpr int16_t kSlotActive = 1;
inline constexpr int16_t kSlotSweptByServer = 2;
inline constexpr int16_t kSlotInvalidated = 4;

// One field slot, 28 bytes, slot j at FieldListPointer + 28 x j.
struct KrelFieldStruct {
  // Record id of the pair.
  int32_t RecordId;
  // Field tag of the pair.
  int32_t FieldId;
  // Index of the owning subscriber slot.
  int32_t SubscriberIndex;
  // Next slot of the record list.
  BasedOffset NextPointer;
  // Next slot of the same-field chain (same pair, other subscriber).
  BasedOffset SamePointer;
  // Next slot of the subscriber chain.
  BasedOffset SubNextPointer;
  // 1 when the field changed since the subscriber last collected.
  uint8_t Updated;
  // Never read or written.
  uint8_t Reserved25;
  // 0, or the mask an update's quality must meet.
  int16_t QualityRequired;
};

#pragma pack(pop)

static_assert(alignof(KrelSubscriberStruct) == 4);
static_assert(sizeof(KrelSubscriptionHeader) == kHeaderSize);
static_assert(offsetof(KrelSubscriptionHeader, CachedLocation) == 4);
static_assert(offsetof(KrelSubscriptionHeader, Key) == 264);
static_assert(offsetof(KrelSubscriptionHeader, MaxSubscribers) == 272);
static_assert(offsetof(KrelSubscriptionHeader, MaxRecordFieldPairs) == 276);
static_assert(offsetof(KrelSubscriptionHeader, TotalSubscribers) == 280);
static_assert(offsetof(KrelSubscriptionHeader, TotalRecordFieldPairs) == 284);
static_assert(offsetof(KrelSubscriptionHeader, TotalReservedMem) == 288);
static_assert(offsetof(KrelSubscriptionHeader, TotalCommittedMem) == 292);
static_assert(offsetof(KrelSubscriptionHeader, NextSubscriberIndex) == 296);
static_assert(offsetof(KrelSubscriptionHeader, SubscriberBitsMapPtr) == 300);
static_assert(offsetof(KrelSubscriptionHeader, SubscriberListPointer) == 304);
static_assert(offsetof(KrelSubscriptionHeader, NextFieldIndex) == 308);
static_assert(offsetof(KrelSubscriptionHeader, FieldBitsMapPointer) == 312);
static_assert(offsetof(KrelSubscriptionHeader, FieldListPointer) == 316);
static_assert(offsetof(KrelSubscriptionHeader, CachedFileSize) == 320);
static_assert(offsetof(KrelSubscriptionHeader, Timeout) == 324);
static_assert(offsetof(KrelSubscriptionHeader, StopQueuingFileSize) == 328);
static_assert(offsetof(KrelSubscriptionHeader, RecordArrayPointer) == 332);

static_assert(sizeof(KrelRecordStruct) == 8);
static_assert(offsetof(KrelRecordStruct, SubscriberCounter) == 4);

static_assert(sizeof(KrelSubscriberStruct) == 216);
static_assert(offsetof(KrelSubscriberStruct, SubscriberName) == 128);
static_assert(offsetof(KrelSubscriberStruct, LastReadTime) == 160);
static_assert(offsetof(KrelSubscriberStruct, ProcessId) == 168);
static_assert(offsetof(KrelSubscriberStruct, WakeupEventHandle) == 172);
static_assert(offsetof(KrelSubscriberStruct, FirstFieldEntry) == 176);
static_assert(offsetof(KrelSubscriberStruct, Timeout) == 180);
static_assert(offsetof(KrelSubscriberStruct, TotalRecordField) == 184);
static_assert(offsetof(KrelSubscriberStruct, State) == 208);
static_assert(offsetof(KrelSubscriberStruct, IsCacheOn) == 210);
static_assert(offsetof(KrelSubscriberStruct, NeedToWakeUp) == 211);

static_assert(sizeof(KrelFieldStruct) == 28);
static_assert(offsetof(KrelFieldStruct, NextPointer) == 12);
static_assert(offsetof(KrelFieldStruct, SamePointer) == 16);
static_assert(offsetof(KrelFieldStruct, SubNextPointer) == 20);
static_assert(offsetof(KrelFieldStruct, Updated) == 24);
static_assert(offsetof(KrelFieldStruct, QualityRequired) == 26);
