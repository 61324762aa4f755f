// Sparkplug B payloads of an edge node: the birth certificate (NBIRTH),
// data messages (NDATA), the death certificate (NDEATH, the MQTT will), and
// reading a node command (NCMD). Each builder returns the encoded bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridged_value.h"

namespace krelsub::bridge {

// Sparkplug data types the bridge uses.
enum SparkplugType : uint32_t {
  kSpUnknown = 0,
  kSpInt16 = 2,
  kSpInt32 = 3,
  kSpInt64 = 4,
  kSpFloat = 9,
  kSpDouble = 10,
  kSpBoolean = 11,
  kSpString = 12,
  kSpDateTime = 13,
};

// The Sparkplug type a library cache type is sent as; kSpUnknown for a
// type outside 1 to 6.
SparkplugType SparkplugTypeOf(int16_t cache_type);

// Metric names that Sparkplug B fixes.
inline constexpr const char* kBdSeqMetric = "bdSeq";
inline constexpr const char* kRebirthMetric = "Node Control/Rebirth";
// The metric property that carries the historian's quality word as it came,
// sign-extended to an Int32.
inline constexpr const char* kQualityProperty = "Quality";

// One bridged pair in a birth certificate.
struct BirthMetric {
  int32_t record = 0;
  int32_t field = 0;
  // The type of the pair's values once one is known, kSpUnknown before.
  SparkplugType type = kSpUnknown;
  // The pair's current value, or nullptr: the metric is sent as null.
  const BridgedValue* value = nullptr;
};

// The metric name of a pair: "RECORD/FIELD".
std::string PairMetricName(int32_t record, int32_t field);

// NBIRTH: bdSeq, Node Control/Rebirth (false), then every pair by name and
// alias with its type and value, or null.
std::vector<uint8_t> BuildBirth(uint64_t now_ms, uint8_t seq, uint8_t bd_seq,
                                const std::vector<BirthMetric>& metrics);

// NDATA: each value by alias, with its type, its own time stamp in
// milliseconds and its quality as a property, in the order given.
std::vector<uint8_t> BuildData(uint64_t now_ms, uint8_t seq,
                               const std::vector<const BridgedValue*>& values);

// NDEATH: bdSeq only, no seq.
std::vector<uint8_t> BuildDeath(uint64_t now_ms, uint8_t bd_seq);

// What a node command asks for.
struct NodeCommand {
  bool rebirth = false;
};
// Nothing when the bytes are not a Sparkplug payload.
std::optional<NodeCommand> ReadNodeCommand(const uint8_t* data, size_t size);

// Topics of the node: spBv1.0/GROUP/TYPE/NODE.
std::string NodeTopic(std::string_view group, std::string_view message_type,
                      std::string_view node);

}  // namespace krelsub::bridge
