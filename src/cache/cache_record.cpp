// Building and taking apart cached records (format in cache_record.h).
#include "cache/cache_record.h"

#include <bit>
#include <cstring>

namespace krel {
namespace {

static_assert(std::endian::native == std::endian::little,
              "records and value blocks are little-endian and copied as they are in memory");

// Value block offsets.
constexpr size_t kBlock1AuxWord = 2, kBlock1Quality = 4, kBlock1AuxStamp = 8;
// Types 2 and 3 share one block layout, since both start with a 4-byte value. The auxiliary word
// therefore sits at 4 here, against 2 in a type 1 block.
constexpr size_t kBlock23AuxWord = 4, kBlock23Quality = 6, kBlock23AuxStamp = 8;
constexpr size_t kBlock4AuxWord = 8, kBlock4Quality = 10, kBlock4AuxStamp = 12;
// A text block begins with a pointer to the text, so its offsets follow the pointer width: with
// 8-byte pointers the length is at 8, the auxiliary word at 12, the quality at 14 and the stamp at
// 16.
constexpr size_t kBlock6Length = sizeof(void*), kBlock6AuxWord = sizeof(void*) + 4,
                 kBlock6Quality = sizeof(void*) + 6, kBlock6AuxStamp = sizeof(void*) + 8;

// Record offsets, types 1-3.
constexpr size_t kSmallValue = 1, kSmallRecordId = 5, kSmallFieldTag = 9, kSmallAuxWord = 13,
                 kSmallQuality = 15, kSmallAuxStamp = 17, kSmallTimeStamp = 25;
// Record offsets, types 4-5.
constexpr size_t kWideValue = 1, kWideRecordId = 9, kWideFieldTag = 13, kWideAuxWord = 17,
                 kWideQuality = 19, kWideAuxStamp = 21, kWideTimeStamp = 29, kWideFiller = 37;
// Record offsets, type 6.
constexpr size_t kTextRecordId = 1, kTextFieldTag = 5, kTextAuxWord = 9, kTextQuality = 11,
                 kTextAuxStamp = 13, kTextTimeStamp = 21, kTextLength = 29;

// Fields are packed without gaps: 25 + 8 makes 33 bytes. Moving a field shifts those after it, and
// records already waiting in a persistent queue would then be misread.
static_assert(kSmallTimeStamp + 8 == kSmallRecordSize);
// The type 5 record stops at byte 37, exactly where type 4 goes on with its 4-byte filler to 41.
static_assert(kWideTimeStamp + 8 == kTimeStampRecordSize);
static_assert(kWideFiller + 4 == kDoubleRecordSize);
static_assert(kTextLength + 4 == kTextOffset);
static_assert(kTextOffset + kCacheTextCapacity == kTextRecordSize);
static_assert(kTextRecordSize < kCacheRecordSize);

// What type 5 carries in place of the fields it has no value for.
constexpr int16_t kTimeStampAuxWord = -32768;
constexpr int16_t kTimeStampQuality = -1;
constexpr _XUSTS kTimeStampAuxStamp = {-1, 0};

// Copies bytes because record offsets such as 5 and 9 are unaligned for their fields. The width
// written is that of T, so a caller must pass a field as wide as its place in the record.
template <typename T>
void Put(uint8_t* record, size_t offset, const T& field) {
  std::memcpy(record + offset, &field, sizeof field);
}

template <typename T>
T Get(const uint8_t* bytes, size_t offset) {
  T field;
  std::memcpy(&field, bytes + offset, sizeof field);
  return field;
}

// Copies `size` bytes of the value block to the record.
void Copy(uint8_t* record, size_t to, const uint8_t* block, size_t from, size_t size) {
  std::memcpy(record + to, block + from, size);
}

}  // namespace

// Several data types share one cache type, so a record cannot tell which of them it came from.
// Zero marks a data type that cannot be cached, which BuildCacheRecord turns into
// kInvalidDataType.
int16_t CacheTypeOf(int16_t dataType) {
  switch (dataType) {
    case -18: case -13: case -9: case -3: return kCacheTypeShort;
    case -19: case -14: case -10: case -4: return kCacheTypeLong;
    case -20: case -15: case -11: case -5: return kCacheTypeReal;
    case -21: case -16: case -12: case -6: return kCacheTypeDouble;
    case -17: case -8: case -7: return kCacheTypeTimeStamp;
    case -24: case -23: case -22: case -2: case -1: return kCacheTypeText;
    default: return 0;
  }
}

// Zero for text, whose size varies; DecodeCacheRecord takes that from the record's own length
// field.
size_t CacheValueSize(int16_t cacheType) {
  switch (cacheType) {
    case kCacheTypeShort: return 2;
    case kCacheTypeLong: case kCacheTypeReal: return 4;
    case kCacheTypeDouble: case kCacheTypeTimeStamp: return 8;
    default: return 0;
  }
}

// Accepts fewer data types than CacheTypeOf: -13 is cached as a short but gives -1 here. A block
// whose quality word is itself -1 looks the same as one without a quality.
int16_t MaskQualityWord(const void* value, int16_t dataType) {
  if (value == nullptr) return -1;
  size_t offset;
  switch (dataType) {
    case -18: offset = kBlock1Quality; break;
    case -19: case -20: offset = kBlock23Quality; break;
    case -21: offset = kBlock4Quality; break;
    case -24: case -2: case -1: offset = kBlock6Quality; break;
    default: return -1;
  }
  return Get<int16_t>(static_cast<const uint8_t*>(value), offset);
}

// For a cacheable data type, `value` must point to a full block and `record` must have room for
// kTextRecordSize bytes. `length` is set only on success.
ResultCode BuildCacheRecord(int16_t dataType, const void* value, _IDANDFT idAndTag,
                            _XUSTS timeStamp, uint8_t* record, uint32_t* length) {
  const int16_t type = CacheTypeOf(dataType);
  const auto* block = static_cast<const uint8_t*>(value);
  switch (type) {
    case kCacheTypeShort:
    case kCacheTypeLong:
    case kCacheTypeReal: {
      if (type == kCacheTypeShort) {
        Copy(record, kSmallValue, block, 0, 2);
        // A short fills bytes 1 and 2 of a 4-byte slot. The record buffer is reused, so bytes 3
        // and 4 are cleared of what the previous record left.
        Put<uint16_t>(record, kSmallValue + 2, 0);
        Copy(record, kSmallAuxWord, block, kBlock1AuxWord, 2);
        Copy(record, kSmallQuality, block, kBlock1Quality, 2);
        Copy(record, kSmallAuxStamp, block, kBlock1AuxStamp, 8);
      } else {
        Copy(record, kSmallValue, block, 0, 4);
        Copy(record, kSmallAuxWord, block, kBlock23AuxWord, 2);
        Copy(record, kSmallQuality, block, kBlock23Quality, 2);
        Copy(record, kSmallAuxStamp, block, kBlock23AuxStamp, 8);
      }
      Put(record, kSmallRecordId, idAndTag.RecordId);
      Put(record, kSmallFieldTag, idAndTag.FieldTag);
      Put(record, kSmallTimeStamp, timeStamp);
      *length = kSmallRecordSize;
      break;
    }
    case kCacheTypeDouble:
    case kCacheTypeTimeStamp: {
      Copy(record, kWideValue, block, 0, 8);
      Put(record, kWideRecordId, idAndTag.RecordId);
      Put(record, kWideFieldTag, idAndTag.FieldTag);
      // A type 5 block is read for its 8 value bytes alone, so the remaining fields come from
      // constants.
      if (type == kCacheTypeDouble) {
        Copy(record, kWideAuxWord, block, kBlock4AuxWord, 2);
        Copy(record, kWideQuality, block, kBlock4Quality, 2);
        Copy(record, kWideAuxStamp, block, kBlock4AuxStamp, 8);
        Put<uint32_t>(record, kWideFiller, 0);
        *length = kDoubleRecordSize;
      } else {
        Put(record, kWideAuxWord, kTimeStampAuxWord);
        Put(record, kWideQuality, kTimeStampQuality);
        Put(record, kWideAuxStamp, kTimeStampAuxStamp);
        *length = kTimeStampRecordSize;
      }
      Put(record, kWideTimeStamp, timeStamp);
      break;
    }
    case kCacheTypeText: {
      // Read as 16 bits but held as 32, because Put below writes the variable's full width and the
      // decoder reads four bytes back.
      const int32_t text_length = Get<int16_t>(block, kBlock6Length);
      // Checked before the record is touched; it also keeps the fill size below from wrapping. A
      // length of 604 fits with nothing left to clear, 605 is refused.
      if (text_length < 0 || text_length > kCacheTextCapacity) return kCacheDataInvalidSize;
      const auto* text = Get<const uint8_t*>(block, 0);
      // A null pointer with length 0 is accepted as an empty text.
      if (text == nullptr && text_length > 0) return kE_POINTER;
      Put(record, kTextRecordId, idAndTag.RecordId);
      Put(record, kTextFieldTag, idAndTag.FieldTag);
      Copy(record, kTextAuxWord, block, kBlock6AuxWord, 2);
      Copy(record, kTextQuality, block, kBlock6Quality, 2);
      Copy(record, kTextAuxStamp, block, kBlock6AuxStamp, 8);
      Put(record, kTextTimeStamp, timeStamp);
      Put(record, kTextLength, text_length);
      if (text_length > 0) std::memcpy(record + kTextOffset, text, text_length);
      // The full record is sent however short the text, so the tail is zeroed to keep an earlier
      // text out of the queue. A 10-byte text clears 594 bytes from offset 43.
      std::memset(record + kTextOffset + text_length, 0,
                  kCacheTextCapacity - static_cast<size_t>(text_length));
      *length = kTextRecordSize;
      break;
    }
    default:
      return kInvalidDataType;
  }
  record[0] = static_cast<uint8_t>(type);
  return kOk;
}

// On success `decoded->value` points into `record` rather than to a copy, so it must be used
// before that buffer is filled again. On failure `decoded` is untouched, but `cacheType` still
// reports the type byte.
ResultCode DecodeCacheRecord(const uint8_t* record, uint32_t length, int16_t* cacheType,
                             DecodedRecord* decoded) {
  // Not even a type byte: nothing to read.
  if (length == 0) {
    *cacheType = 0;
    return kUnrecognizedCachedType;
  }
  const int16_t type = record[0];
  *cacheType = type;
  DecodedRecord out{};
  out.cacheType = type;
  switch (type) {
    case kCacheTypeShort:
    case kCacheTypeLong:
    case kCacheTypeReal:
      if (length < kSmallRecordSize) return kUnrecognizedCachedType;
      out.recordId = Get<int32_t>(record, kSmallRecordId);
      out.fieldTag = Get<int32_t>(record, kSmallFieldTag);
      out.auxWord = Get<int16_t>(record, kSmallAuxWord);
      out.quality = Get<int16_t>(record, kSmallQuality);
      out.auxStamp = Get<_XUSTS>(record, kSmallAuxStamp);
      out.timeStamp = Get<_XUSTS>(record, kSmallTimeStamp);
      out.value = record + kSmallValue;
      // Gives 2 for a short, leaving out the two padding bytes of its slot.
      out.valueSize = static_cast<int16_t>(CacheValueSize(type));
      break;
    case kCacheTypeDouble:
    case kCacheTypeTimeStamp:
      // Both wide types need only the 37 bytes read here; the filler of type 4 is never looked at.
      if (length < kTimeStampRecordSize) return kUnrecognizedCachedType;
      out.recordId = Get<int32_t>(record, kWideRecordId);
      out.fieldTag = Get<int32_t>(record, kWideFieldTag);
      out.auxWord = Get<int16_t>(record, kWideAuxWord);
      out.quality = Get<int16_t>(record, kWideQuality);
      out.auxStamp = Get<_XUSTS>(record, kWideAuxStamp);
      out.timeStamp = Get<_XUSTS>(record, kWideTimeStamp);
      out.value = record + kWideValue;
      out.valueSize = static_cast<int16_t>(CacheValueSize(type));
      break;
    case kCacheTypeText: {
      // Must come before the length field is read and before the unsigned subtraction below, which
      // would wrap for a shorter record. With 40 bytes received, 7 remain for text, so a stored
      // length of 8 is rejected.
      if (length < kTextOffset) return kUnrecognizedCachedType;
      const int32_t text_length = Get<int32_t>(record, kTextLength);
      // Both bounds: the length field must neither be negative nor run
      // past what was received (a record cut short or damaged).
      if (text_length < 0 || text_length > kCacheTextCapacity ||
          static_cast<uint32_t>(text_length) > length - kTextOffset) {
        return kUnrecognizedCachedType;
      }
      out.recordId = Get<int32_t>(record, kTextRecordId);
      out.fieldTag = Get<int32_t>(record, kTextFieldTag);
      out.auxWord = Get<int16_t>(record, kTextAuxWord);
      out.quality = Get<int16_t>(record, kTextQuality);
      out.auxStamp = Get<_XUSTS>(record, kTextAuxStamp);
      out.timeStamp = Get<_XUSTS>(record, kTextTimeStamp);
      out.value = record + kTextOffset;
      out.valueSize = static_cast<int16_t>(text_length);
      break;
    }
    default:
      return kUnrecognizedCachedType;
  }
  *decoded = out;
  return kOk;
}

}  // namespace krel
