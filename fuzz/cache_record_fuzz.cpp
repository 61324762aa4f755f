// Fuzz target: the cached record's decoder, and the builder feeding it.
//
// First byte 0: the rest is a received record, decoded as it comes; a
// record it accepts must have its value inside the bytes received.
// Otherwise the rest is an update (data type code, value block, text, ids
// and time stamp): whatever record the builder makes of it must decode to
// the same update, and fail to decode once cut short of what its type
// needs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cache/cache_record.h"
#include "fuzz_input.h"

namespace {

using krel::fuzz::Broken;
using krel::fuzz::FuzzInput;

void DecodeReceived(const uint8_t* data, size_t size) {
  // A copy of exactly the bytes received, so a read past them is caught.
  std::vector<uint8_t> record(data, data + size);
  int16_t type = -1;
  krel::DecodedRecord decoded{};
  const auto result = krel::DecodeCacheRecord(record.data(), static_cast<uint32_t>(record.size()),
                                              &type, &decoded);
  if (result != krel::kOk) return;
  if (decoded.cacheType < 1 || decoded.cacheType > 6 || decoded.cacheType != type) {
    Broken("an accepted record has no cache type of 1 to 6");
  }
  if (decoded.valueSize < 0 || decoded.value < record.data() ||
      decoded.value + decoded.valueSize > record.data() + record.size()) {
    Broken("an accepted record's value lies outside the bytes received");
  }
}

// Bytes of record the decoder needs for the record `type` built with a
// text of `text_length` bytes.
uint32_t NeededLength(int16_t type, int32_t text_length) {
  switch (type) {
    case krel::kCacheTypeShort:
    case krel::kCacheTypeLong:
    case krel::kCacheTypeReal:
      return krel::kSmallRecordSize;
    case krel::kCacheTypeDouble:
    case krel::kCacheTypeTimeStamp:
      // The double record's last four bytes are filler, which nobody reads.
      return krel::kTimeStampRecordSize;
    default:
      return krel::kTextOffset + static_cast<uint32_t>(text_length);
  }
}

void BuildAndDecode(FuzzInput& in) {
  const int16_t data_type = in.Take<int16_t>();
  _IDANDFT id_and_tag = in.Take<_IDANDFT>();
  const _XUSTS time_stamp = in.Take<_XUSTS>();
  // The value block: 24 bytes, whose text pointer (if any) is set below.
  uint8_t block[24];
  for (uint8_t& b : block) b = in.Take<uint8_t>();
  size_t text_size = 0;
  const uint8_t* text_bytes = in.TakeBytes(in.left(), &text_size);
  std::vector<uint8_t> text(text_bytes, text_bytes + text_size);
  const uint8_t* text_pointer = text.empty() ? nullptr : text.data();
  int16_t block_length = 0;
  std::memcpy(&block_length, block + sizeof(void*), sizeof block_length);
  if (krel::CacheTypeOf(data_type) == krel::kCacheTypeText) {
    // The builder trusts the pointer for the length the block gives: never
    // more than the text there is.
    if (block_length > 0 && static_cast<size_t>(block_length) > text.size()) return;
    std::memcpy(block, &text_pointer, sizeof text_pointer);
  }

  std::vector<uint8_t> record(krel::kCacheRecordSize, 0xA5);
  uint32_t length = 0;
  if (krel::BuildCacheRecord(data_type, block, id_and_tag, time_stamp, record.data(), &length) !=
      krel::kOk) {
    return;
  }
  const int16_t type = krel::CacheTypeOf(data_type);
  if (length == 0 || length > krel::kCacheRecordSize) Broken("a built record has no fit length");
  record.resize(length);
  int16_t type_byte = 0;
  krel::DecodedRecord decoded{};
  if (krel::DecodeCacheRecord(record.data(), length, &type_byte, &decoded) != krel::kOk) {
    Broken("a built record does not decode");
  }
  if (decoded.cacheType != type || decoded.recordId != id_and_tag.RecordId ||
      decoded.fieldTag != id_and_tag.FieldTag || decoded.timeStamp.Seconds != time_stamp.Seconds ||
      decoded.timeStamp.Microseconds != time_stamp.Microseconds) {
    Broken("a built record decodes to another type, pair or time stamp");
  }
  const uint8_t* expected_value = type == krel::kCacheTypeText ? text_pointer : block;
  const size_t expected_size =
      type == krel::kCacheTypeText ? static_cast<size_t>(block_length) : krel::CacheValueSize(type);
  if (static_cast<size_t>(decoded.valueSize) != expected_size ||
      (expected_size > 0 && std::memcmp(decoded.value, expected_value, expected_size) != 0)) {
    Broken("a built record decodes to another value");
  }
  if (type == krel::kCacheTypeTimeStamp && (decoded.auxWord != -32768 || decoded.quality != -1)) {
    Broken("a time stamp record carries an AuxWord or quality");
  }
  // Cut short of what its type needs, it must be refused.
  const uint32_t needed = NeededLength(type, decoded.valueSize);
  std::vector<uint8_t> cut(record.begin(), record.begin() + (needed - 1));
  if (krel::DecodeCacheRecord(cut.data(), static_cast<uint32_t>(cut.size()), &type_byte,
                              &decoded) == krel::kOk) {
    Broken("a record cut short decodes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 0) {
    DecodeReceived(data + 1, size - 1);
    return 0;
  }
  FuzzInput in(data, size);
  (void)in.Take<uint8_t>();
  BuildAndDecode(in);
  return 0;
}
