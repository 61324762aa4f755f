/*
 * Turns bridged values into Sparkplug B payloads and reads commands back from them. Births and
 * deaths are built as protobuf-c structures in a PayloadParts and serialised by Pack, while data
 * messages are written byte by byte through PutMetric. The two paths must agree: EncodeValue makes
 * the same choices as SetMetricValue, and both use SparkplugTypeOf's types. A birth gives each
 * pair its name and alias together, and data messages then carry the alias alone, so a receiver
 * needs the birth to tell which pair a value belongs to.
 */
#include "bridge/sparkplug_payload.h"

#include <cstring>
#include <memory>

#include "sparkplug_b.pb-c.h"

namespace krelsub::bridge {
namespace {

using Payload = Krel__Sparkplug__Payload;
using Metric = Krel__Sparkplug__Payload__Metric;
using PropertySet = Krel__Sparkplug__Payload__PropertySet;
using PropertyValue = Krel__Sparkplug__Payload__PropertyValue;

// protobuf-c messages point at their parts; this keeps every part of one
// payload alive, at stable addresses, until it is packed.
struct PayloadParts {
  // Every vector gets its full size here and must not grow afterwards, or the pointers between the
  // parts would dangle. Property sets and values are left uninitialised until SetQuality fills
  // them; a metric without a quality never points at its own.
  explicit PayloadParts(size_t metric_count)
      : metrics(metric_count), metric_pointers(metric_count), properties(metric_count),
        property_values(metric_count), property_value_pointers(metric_count),
        names(metric_count) {
    for (size_t i = 0; i < metric_count; ++i) {
      krel__sparkplug__payload__metric__init(&metrics[i]);
      metric_pointers[i] = &metrics[i];
    }
  }
  std::vector<Metric> metrics;
  std::vector<Metric*> metric_pointers;
  std::vector<PropertySet> properties;
  std::vector<PropertyValue> property_values;
  std::vector<PropertyValue*> property_value_pointers;
  std::vector<std::string> names;
};

char* QualityKey() {
  // protobuf-c wants char** for repeated strings; the packer only reads it.
  static char key[] = "Quality";
  return key;
}
// One key array serves every property set, since each holds the same single key.
char* g_quality_keys[] = {QualityKey()};

// Copies with memcpy because the bytes need not be aligned, and reads them in the machine's byte
// order. Too few bytes give 0, but both callers check the size first and send null instead.
int64_t ReadSigned(const std::string& bytes, size_t width) {
  if (width == 2 && bytes.size() >= 2) {
    int16_t v;
    std::memcpy(&v, bytes.data(), 2);
    return v;
  }
  int32_t v = 0;
  if (bytes.size() >= 4) std::memcpy(&v, bytes.data(), 4);
  return v;
}

// Puts `value` into `metric` as a Sparkplug value of its type; a value
// whose bytes do not fit its type is sent as null.
void SetMetricValue(Metric* metric, const BridgedValue& value) {
  switch (value.cache_type) {
    case kCacheInt16:
    case kCacheInt32:
      // Each break in this switch leads to the null at the end.
      if (value.bytes.size() != (value.cache_type == kCacheInt16 ? 2u : 4u)) break;
      metric->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
      // The field is unsigned 32-bit, so the sign is extended first: an Int16 of -2 becomes
      // 4294967294, not 65534.
      metric->int_value = static_cast<uint32_t>(
          static_cast<int32_t>(ReadSigned(value.bytes, value.bytes.size())));
      return;
    case kCacheReal32:
      if (value.bytes.size() != 4) break;
      metric->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
      std::memcpy(&metric->float_value, value.bytes.data(), 4);
      return;
    case kCacheReal64:
      if (value.bytes.size() != 8) break;
      metric->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
      std::memcpy(&metric->double_value, value.bytes.data(), 8);
      return;
    case kCacheStamp: {
      if (value.bytes.size() != sizeof(_XUSTS)) break;
      _XUSTS stamp;
      std::memcpy(&stamp, value.bytes.data(), sizeof stamp);
      metric->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
      metric->long_value = StampMillis(stamp);
      return;
    }
    case kCacheText:
      // A protobuf string ends at its first zero byte: so does the text.
      metric->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
      // Points into the value's own bytes without copying, so the value must outlive the packing.
      metric->string_value = const_cast<char*>(value.bytes.c_str());
      return;
    default:
      break;
  }
  // Reached for an unknown type or a wrong size; no value field has been chosen by then, so only
  // the null flag goes out.
  metric->has_is_null = true;
  metric->is_null = true;
}

// Links slot i's value, pointer, set and metric to each other, all inside `parts`, so the metric
// stays valid only as long as `parts` does.
void SetQuality(PayloadParts* parts, size_t i, int16_t quality) {
  PropertyValue* pv = &parts->property_values[i];
  krel__sparkplug__payload__property_value__init(pv);
  pv->has_type = true;
  pv->type = kSpInt32;
  pv->value_case = KREL__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
  // Sign-extended like the integer values: a quality of -1 goes out as 4294967295.
  pv->int_value = static_cast<uint32_t>(static_cast<int32_t>(quality));
  parts->property_value_pointers[i] = pv;
  PropertySet* set = &parts->properties[i];
  krel__sparkplug__payload__property_set__init(set);
  set->n_keys = 1;
  set->keys = g_quality_keys;
  set->n_values = 1;
  set->values = &parts->property_value_pointers[i];
  parts->metrics[i].properties = set;
}

// Serialises every slot in index order, so each one must be filled before this. Without a seq the
// field is left out altogether, which is not the same as sending 0. The result owns its bytes and
// no longer needs `parts`.
std::vector<uint8_t> Pack(uint64_t now_ms, std::optional<uint8_t> seq, PayloadParts* parts) {
  Payload payload;
  krel__sparkplug__payload__init(&payload);
  payload.has_timestamp = true;
  payload.timestamp = now_ms;
  if (seq) {
    payload.has_seq = true;
    payload.seq = *seq;
  }
  payload.n_metrics = parts->metric_pointers.size();
  payload.metrics = parts->metric_pointers.data();
  // The packer does not check the buffer's size, so it must be exactly what was computed for this
  // same, unchanged payload.
  std::vector<uint8_t> out(krel__sparkplug__payload__get_packed_size(&payload));
  krel__sparkplug__payload__pack(&payload, out.data());
  return out;
}

// The will and the birth of one connection both come through here, so the number has the same name
// and type in both. It has no alias and is found by its name.
void SetBdSeq(Metric* metric, uint64_t now_ms, uint8_t bd_seq) {
  metric->name = const_cast<char*>(kBdSeqMetric);
  metric->has_timestamp = true;
  metric->timestamp = now_ms;
  metric->has_datatype = true;
  metric->datatype = kSpInt64;
  metric->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
  metric->long_value = bd_seq;
}

}  // namespace

// Gives the type a birth declares and a data message repeats. A type added here also needs a case
// in SetMetricValue and in EncodeValue, or its values go out as null.
SparkplugType SparkplugTypeOf(int16_t cache_type) {
  switch (cache_type) {
    case kCacheInt16: return kSpInt16;
    case kCacheInt32: return kSpInt32;
    case kCacheReal32: return kSpFloat;
    case kCacheReal64: return kSpDouble;
    case kCacheStamp: return kSpDateTime;
    case kCacheText: return kSpString;
    default: return kSpUnknown;
  }
}

// Record 12, field 3 gives "12/3".
std::string PairMetricName(int32_t record, int32_t field) {
  return std::to_string(record) + "/" + std::to_string(field);
}

std::vector<uint8_t> BuildBirth(uint64_t now_ms, uint8_t seq, uint8_t bd_seq,
                                const std::vector<BirthMetric>& metrics) {
  // Two slots come before the pairs: bdSeq in 0 and the rebirth command in 1. The pair at
  // metrics[0] therefore lands in slot 2.
  PayloadParts parts(metrics.size() + 2);
  SetBdSeq(&parts.metrics[0], now_ms, bd_seq);
  Metric* rebirth = &parts.metrics[1];
  rebirth->name = const_cast<char*>(kRebirthMetric);
  rebirth->has_timestamp = true;
  rebirth->timestamp = now_ms;
  rebirth->has_datatype = true;
  rebirth->datatype = kSpBoolean;
  rebirth->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
  // The birth only announces that the command exists; ReadNodeCommand reacts to true alone.
  rebirth->boolean_value = false;
  for (size_t i = 0; i < metrics.size(); ++i) {
    const BirthMetric& b = metrics[i];
    const size_t at = i + 2;
    Metric* m = &parts.metrics[at];
    // The string goes into its final place before its pointer is taken: a short string keeps its
    // characters inside the object, so moving it later would leave the name dangling.
    parts.names[at] = PairMetricName(b.record, b.field);
    m->name = parts.names[at].data();
    m->has_alias = true;
    m->alias = PairAlias(b.record, b.field);
    m->has_datatype = true;
    m->datatype = b.type;
    // The timestamp is the value's own, not the time of sending. A pair without a value is still
    // declared with its name, alias and type, as a null stamped now and without a quality.
    if (b.value != nullptr) {
      m->has_timestamp = true;
      m->timestamp = StampMillis(b.value->stamp);
      SetMetricValue(m, *b.value);
      SetQuality(&parts, at, b.value->quality);
    } else {
      m->has_timestamp = true;
      m->timestamp = now_ms;
      m->has_is_null = true;
      m->is_null = true;
    }
  }
  return Pack(now_ms, seq, &parts);
}

namespace {

// Data messages are encoded by hand, the hot path of the bridge: the
// generic packer walks the schema's descriptors twice per field and needs
// a structure per metric. The bytes are those the generic packer gives for
// the same message (fields in number order, nothing left out that it
// writes), which the tests check against it.
void PutVarint(std::vector<uint8_t>* out, uint64_t v) {
  // Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
  // Zero still takes one byte.
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

// Must agree with PutVarint for every number, because lengths are written ahead of the bytes they
// count: 127 takes one byte, 128 takes two.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Tags: field number << 3 | wire type.
constexpr uint8_t kPayloadTimestamp = 1 << 3, kPayloadMetric = 2 << 3 | 2, kPayloadSeq = 3 << 3;
// Field numbers up to 15 give tags below 128, so each tag is one byte; PutMetric's sizes count on
// that. The highest here is 15 << 3 | 2 = 122.
constexpr uint8_t kMetricAlias = 2 << 3, kMetricTimestamp = 3 << 3, kMetricDatatype = 4 << 3,
                  kMetricIsNull = 7 << 3, kMetricProperties = 9 << 3 | 2,
                  kMetricInt = 10 << 3, kMetricLong = 11 << 3, kMetricFloat = 12 << 3 | 5,
                  kMetricDouble = 13 << 3 | 1, kMetricString = 15 << 3 | 2;
// The property set of a quality: keys ["Quality"], values [{type Int32,
// int_value}]: these bytes, then the value's varint.
constexpr uint8_t kQualityKey[] = {1 << 3 | 2, 7, 'Q', 'u', 'a', 'l', 'i', 't', 'y'};
constexpr uint8_t kPropertyType = 1 << 3, kPropertyInt = 3 << 3, kPropertySetValue = 2 << 3 | 2;

// The value's field as SetMetricValue chooses it: its tag and, for the
// varint kinds, the number; false when the value is not of its type's
// size (sent as null).
struct EncodedValue {
  uint8_t tag = 0;
  uint64_t number = 0;
  // Borrowed from the value's bytes, so usable only while that value lives.
  const char* text = nullptr;
  size_t text_size = 0;
};

// Must pick the same field and the same number as SetMetricValue in every case. For the two
// floating kinds only the tag is set, and PutMetric copies their raw bytes.
bool EncodeValue(const BridgedValue& value, EncodedValue* e) {
  const std::string& b = value.bytes;
  switch (value.cache_type) {
    case kCacheInt16:
    case kCacheInt32:
      if (b.size() != (value.cache_type == kCacheInt16 ? 2u : 4u)) return false;
      e->tag = kMetricInt;
      e->number = static_cast<uint32_t>(static_cast<int32_t>(ReadSigned(b, b.size())));
      return true;
    case kCacheReal32:
      if (b.size() != 4) return false;
      e->tag = kMetricFloat;
      return true;
    case kCacheReal64:
      if (b.size() != 8) return false;
      e->tag = kMetricDouble;
      return true;
    case kCacheStamp: {
      if (b.size() != sizeof(_XUSTS)) return false;
      _XUSTS stamp;
      std::memcpy(&stamp, b.data(), sizeof stamp);
      e->tag = kMetricLong;
      e->number = StampMillis(stamp);
      return true;
    }
    case kCacheText:
      // A protobuf string ends at its first zero byte: so does the text.
      e->tag = kMetricString;
      e->text = b.c_str();
      // Counts up to the first zero byte, not b.size(), to match what the generic packer would
      // send.
      e->text_size = std::strlen(b.c_str());
      return true;
    default:
      return false;
  }
}

// Protobuf puts a nested message's length before its content, so the sizes are worked out from the
// innermost part outwards before anything is written. A change to what is written below needs the
// same change in the sizes, or the receiver misreads the rest of the payload.
void PutMetric(std::vector<uint8_t>* out, const BridgedValue& v) {
  EncodedValue e;
  const bool has_value = EncodeValue(v, &e);
  const uint64_t alias = PairAlias(v.record, v.field);
  const uint64_t stamp = StampMillis(v.stamp);
  const uint32_t type = SparkplugTypeOf(v.cache_type);
  const uint64_t quality = static_cast<uint32_t>(static_cast<int32_t>(v.quality));
  // A quality of 192 takes two varint bytes, so this is 5 and the property set 9 + 1 + 1 + 5 = 16.
  // A negative quality takes five, giving 8 and 19. Both stay below 128, which is why their
  // lengths can be written as single bytes.
  const size_t property_value = 2 + 1 + VarintSize(quality);
  const size_t properties = sizeof kQualityKey + 1 + 1 + property_value;
  size_t value_size = 2;  // is_null
  if (has_value) {
    if (e.tag == kMetricFloat) {
      value_size = 1 + 4;
    } else if (e.tag == kMetricDouble) {
      value_size = 1 + 8;
    } else if (e.tag == kMetricString) {
      value_size = 1 + VarintSize(e.text_size) + e.text_size;
    } else {
      value_size = 1 + VarintSize(e.number);
    }
  }
  // One term for each field, in the order written, each with its tag byte; the properties also
  // have a length byte. With a one-byte alias and type, a six-byte stamp, properties of 16 and a
  // two-byte value this is 2 + 7 + 2 + 18 + 2 = 31.
  const size_t size = 1 + VarintSize(alias) + 1 + VarintSize(stamp) + 1 + VarintSize(type) +
                      1 + 1 + properties + value_size;
  out->push_back(kPayloadMetric);
  PutVarint(out, size);
  out->push_back(kMetricAlias);
  PutVarint(out, alias);
  out->push_back(kMetricTimestamp);
  PutVarint(out, stamp);
  out->push_back(kMetricDatatype);
  PutVarint(out, type);
  // The null flag is field 7 and the values are fields 10 to 15, so to keep number order the flag
  // goes before the properties (9) and a value after them.
  if (!has_value) {
    out->push_back(kMetricIsNull);
    out->push_back(1);
  }
  out->push_back(kMetricProperties);
  out->push_back(static_cast<uint8_t>(properties));
  out->insert(out->end(), kQualityKey, kQualityKey + sizeof kQualityKey);
  out->push_back(kPropertySetValue);
  out->push_back(static_cast<uint8_t>(property_value));
  out->push_back(kPropertyType);
  out->push_back(kSpInt32);
  out->push_back(kPropertyInt);
  PutVarint(out, quality);
  if (!has_value) return;
  out->push_back(e.tag);
  if (e.tag == kMetricFloat) {
    // Protobuf stores fixed-width numbers lowest byte first, so the bytes can be copied as they
    // are when the value holds them in that order.
    out->insert(out->end(), v.bytes.begin(), v.bytes.begin() + 4);
  } else if (e.tag == kMetricDouble) {
    out->insert(out->end(), v.bytes.begin(), v.bytes.begin() + 8);
  } else if (e.tag == kMetricString) {
    PutVarint(out, e.text_size);
    out->insert(out->end(), e.text, e.text + e.text_size);
  } else {
    PutVarint(out, e.number);
  }
}

}  // namespace

std::vector<uint8_t> BuildData(uint64_t now_ms, uint8_t seq,
                               const std::vector<const BridgedValue*>& values) {
  std::vector<uint8_t> out;
  // Only a starting guess to save reallocations; long texts simply make the vector grow.
  out.reserve(16 + values.size() * 64);
  out.push_back(kPayloadTimestamp);
  PutVarint(&out, now_ms);
  // Each value becomes its own metric, in the order given, so a pair that changed twice may appear
  // twice, older value first. The pointers must not be null.
  for (const BridgedValue* v : values) PutMetric(&out, *v);
  // Written even when seq is 0, as a set field is by the generic packer. From 128 on it takes two
  // bytes.
  out.push_back(kPayloadSeq);
  PutVarint(&out, seq);
  return out;
}

// Carries no seq, only bdSeq, by which the death can be matched to the birth of the same
// connection.
std::vector<uint8_t> BuildDeath(uint64_t now_ms, uint8_t bd_seq) {
  PayloadParts parts(1);
  SetBdSeq(&parts.metrics[0], now_ms, bd_seq);
  return Pack(now_ms, std::nullopt, &parts);
}

std::optional<NodeCommand> ReadNodeCommand(const uint8_t* data, size_t size) {
  // The message is allocated by protobuf-c and has to be freed by it; the deleter does so on every
  // way out.
  std::unique_ptr<Payload, void (*)(Payload*)> payload(
      krel__sparkplug__payload__unpack(nullptr, size, data),
      [](Payload* p) { krel__sparkplug__payload__free_unpacked(p, nullptr); });
  // Bytes that do not parse give nullopt, while a valid payload without a rebirth request gives a
  // command that asks for nothing.
  if (!payload) return std::nullopt;
  NodeCommand command;
  for (size_t i = 0; i < payload->n_metrics; ++i) {
    const Metric* m = payload->metrics[i];
    // The command is matched by name, so one sent with only an alias is ignored. The value's kind
    // is checked before boolean_value is read, because the value fields share one union.
    if (m->name != nullptr && std::strcmp(m->name, kRebirthMetric) == 0 &&
        m->value_case == KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE &&
        m->boolean_value) {
      command.rebirth = true;
    }
  }
  return command;
}

// Group "plant", type "NBIRTH" and node "edge1" give "spBv1.0/plant/NBIRTH/edge1". The parts are
// joined unchecked, so a '/' in one would add a topic level.
std::string NodeTopic(std::string_view group, std::string_view message_type,
                      std::string_view node) {
  std::string topic = "spBv1.0/";
  topic += group;
  topic += '/';
  topic += message_type;
  topic += '/';
  topic += node;
  return topic;
}

}  // namespace krelsub::bridge
