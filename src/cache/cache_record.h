// The cached record: the data types that can be cached, the value blocks
// the server passes, and the byte format of a record in the queue.
//
// Data type codes and cache types:
//
// | data type codes          | cache type | kind                         | value size |
// |--------------------------|------------|------------------------------|------------|
// | -18, -13, -9, -3         | 1          | 16-bit integer with quality  | 2          |
// | -19, -14, -10, -4        | 2          | 32-bit integer with quality  | 4          |
// | -20, -15, -11, -5        | 3          | 32-bit real with quality     | 4          |
// | -21, -16, -12, -6        | 4          | 64-bit real with quality     | 8          |
// | -17, -8, -7              | 5          | _XUSTS time stamp, no quality| 8          |
// | -24, -23, -22, -2, -1    | 6          | text with quality            | its length |
//
// The value block of an update (little-endian; on this 64-bit build the
// text pointer is 8 bytes, so the text block's later fields sit 4 bytes
// further on than in the 32-bit interface):
//
// | cache type | bytes | layout                                                       |
// |------------|-------|--------------------------------------------------------------|
// | 1          | 16    | 0 value i16, 2 AuxWord, 4 quality, 6 unused, 8 AuxStamp      |
// | 2, 3       | 16    | 0 value i32 / f32, 4 AuxWord, 6 quality, 8 AuxStamp          |
// | 4          | 20    | 0 value f64, 8 AuxWord, 10 quality, 12 AuxStamp              |
// | 5          | 8     | 0 value _XUSTS                                               |
// | 6          | 24    | 0 text pointer, 8 length i16, 10 unused, 12 AuxWord,         |
// |            |       | 14 quality, 16 AuxStamp                                      |
//
// The record (little-endian), by cache type:
//
// Types 1, 2, 3 (33 bytes): 0 type; 1 value (type 1: i16 in bytes 1-2,
// bytes 3-4 filler; type 2: i32; type 3: f32); 5 record id; 9 field tag;
// 13 AuxWord; 15 quality; 17 AuxStamp; 25 time stamp.
//
// Types 4, 5 (41 and 37 bytes): 0 type; 1 value (f64 or _XUSTS); 9 record
// id; 13 field tag; 17 AuxWord (type 5: -32768); 19 quality (type 5: -1);
// 21 AuxStamp (type 5: {-1, 0}); 29 time stamp; 37 filler (type 4 only).
//
// Type 6 (637 bytes): 0 type; 1 record id; 5 field tag; 9 AuxWord;
// 11 quality; 13 AuxStamp; 21 time stamp; 29 text length i32; 33 text,
// 604 bytes at most, no terminator.
//
// Filler bytes, and the text area past the text, are written as zeros so
// that a record never carries bytes of an earlier one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KrelSubAPI.h"
#include "base/result_codes.h"

namespace krel {

enum CacheType : int16_t {
  kCacheTypeShort = 1,
  kCacheTypeLong = 2,
  kCacheTypeReal = 3,
  kCacheTypeDouble = 4,
  kCacheTypeTimeStamp = 5,
  kCacheTypeText = 6,
};

inline constexpr uint32_t kSmallRecordSize = 33;      // types 1, 2, 3
inline constexpr uint32_t kTimeStampRecordSize = 37;  // type 5
inline constexpr uint32_t kDoubleRecordSize = 41;     // type 4
inline constexpr uint32_t kTextRecordSize = 637;      // type 6
// The record size handed to the queue and the most one read takes.
inline constexpr uint32_t kCacheRecordSize = 638;
// Bytes of text a type-6 record holds.
inline constexpr int32_t kCacheTextCapacity = 604;
// Where the text starts in a type-6 record.
inline constexpr uint32_t kTextOffset = 33;

// The cache type of a data type code, or 0 for a code that cannot be cached.
int16_t CacheTypeOf(int16_t dataType);

// Bytes of the value of cache types 1 to 5 (2, 4, 4, 8, 8); 0 for type 6,
// whose size is its text's length, and for anything else.
size_t CacheValueSize(int16_t cacheType);

// The quality word the update walk tests a slot's mask against, and -1
// for a value that has none or is missing. Deliberately fewer codes than
// the cache knows: the walk reads the word for -18, -19, -20, -21, -24, -2
// and -1 only (the codes the historian sends with a quality it may filter
// on); every other code, cacheable or not, counts as quality -1 there, as
// it always has. The offsets are those of the value blocks above.
int16_t MaskQualityWord(const void* value, int16_t dataType);

// Builds the record of one update into `record` (kCacheRecordSize bytes)
// and sets *length. kInvalidDataType for a code outside the six groups,
// kCacheDataInvalidSize for text longer than kCacheTextCapacity or with a
// negative length, kE_POINTER for a text length above 0 without a text;
// nothing useful is in `record` then. Does not allocate.
ResultCode BuildCacheRecord(int16_t dataType, const void* value, _IDANDFT idAndTag,
                            _XUSTS timeStamp, uint8_t* record, uint32_t* length);

// A received record taken apart; `value` points into the record.
struct DecodedRecord {
  // 1..6
  int16_t cacheType;
  int32_t recordId;
  int32_t fieldTag;
  _XUSTS timeStamp;
  int16_t auxWord;
  int16_t quality;
  _XUSTS auxStamp;
  // the value's bytes inside the record
  const uint8_t* value;
  // bytes of value: 2, 4, 4, 8, 8, or the text length
  int16_t valueSize;
};

// Takes apart `length` received bytes of `record`. kUnrecognizedCachedType
// when the type byte is not 1..6, when the record is shorter than its
// type's format, or when a text's length runs past the bytes received;
// *cacheType (the type byte) is set in every case, to 0 when there is no
// byte at all (`record` is then not read, and may be null).
ResultCode DecodeCacheRecord(const uint8_t* record, uint32_t length, int16_t* cacheType,
                             DecodedRecord* decoded);

}  // namespace krel
