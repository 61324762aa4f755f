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
char* g_quality_keys[] = {QualityKey()};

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
      if (value.bytes.size() != (value.cache_type == kCacheInt16 ? 2u : 4u)) break;
      metric->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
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
      metric->string_value = const_cast<char*>(value.bytes.c_str());
      return;
    default:
      break;
  }
  metric->has_is_null = true;
  metric->is_null = true;
}

void SetQuality(PayloadParts* parts, size_t i, int16_t quality) {
  PropertyValue* pv = &parts->property_values[i];
  krel__sparkplug__payload__property_value__init(pv);
  pv->has_type = true;
  pv->type = kSpInt32;
  pv->value_case = KREL__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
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
  std::vector<uint8_t> out(krel__sparkplug__payload__get_packed_size(&payload));
  krel__sparkplug__payload__pack(&payload, out.data());
  return out;
}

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

std::string PairMetricName(int32_t record, int32_t field) {
  return std::to_string(record) + "/" + std::to_string(field);
}

std::vector<uint8_t> BuildBirth(uint64_t now_ms, uint8_t seq, uint8_t bd_seq,
                                const std::vector<BirthMetric>& metrics) {
  PayloadParts parts(metrics.size() + 2);
  SetBdSeq(&parts.metrics[0], now_ms, bd_seq);
  Metric* rebirth = &parts.metrics[1];
  rebirth->name = const_cast<char*>(kRebirthMetric);
  rebirth->has_timestamp = true;
  rebirth->timestamp = now_ms;
  rebirth->has_datatype = true;
  rebirth->datatype = kSpBoolean;
  rebirth->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
  rebirth->boolean_value = false;
  for (size_t i = 0; i < metrics.size(); ++i) {
    const BirthMetric& b = metrics[i];
    const size_t at = i + 2;
    Metric* m = &parts.metrics[at];
    parts.names[at] = PairMetricName(b.record, b.field);
    m->name = parts.names[at].data();
    m->has_alias = true;
    m->alias = PairAlias(b.record, b.field);
    m->has_datatype = true;
    m->datatype = b.type;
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

std::vector<uint8_t> BuildData(uint64_t now_ms, uint8_t seq,
                               const std::vector<const BridgedValue*>& values) {
  PayloadParts parts(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const BridgedValue& v = *values[i];
    Metric* m = &parts.metrics[i];
    m->has_alias = true;
    m->alias = PairAlias(v.record, v.field);
    m->has_timestamp = true;
    m->timestamp = StampMillis(v.stamp);
    // Data messages may leave the type to the birth; it is sent anyway, so
    // a pair whose birth could not name its type yet is read right.
    m->has_datatype = true;
    m->datatype = SparkplugTypeOf(v.cache_type);
    SetMetricValue(m, v);
    SetQuality(&parts, i, v.quality);
  }
  return Pack(now_ms, seq, &parts);
}

std::vector<uint8_t> BuildDeath(uint64_t now_ms, uint8_t bd_seq) {
  PayloadParts parts(1);
  SetBdSeq(&parts.metrics[0], now_ms, bd_seq);
  return Pack(now_ms, std::nullopt, &parts);
}

std::optional<NodeCommand> ReadNodeCommand(const uint8_t* data, size_t size) {
  std::unique_ptr<Payload, void (*)(Payload*)> payload(
      krel__sparkplug__payload__unpack(nullptr, size, data),
      [](Payload* p) { krel__sparkplug__payload__free_unpacked(p, nullptr); });
  if (!payload) return std::nullopt;
  NodeCommand command;
  for (size_t i = 0; i < payload->n_metrics; ++i) {
    const Metric* m = payload->metrics[i];
    if (m->name != nullptr && std::strcmp(m->name, kRebirthMetric) == 0 &&
        m->value_case == KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE &&
        m->boolean_value) {
      command.rebirth = true;
    }
  }
  return command;
}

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
