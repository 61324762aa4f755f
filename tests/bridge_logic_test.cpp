// The bridge's parts that need neither the library nor a broker: its
// options, the Sparkplug payloads it encodes (read back with protobuf-c,
// field by field), its journal across reopenings and damage, and its state
// file. Each case names the fault it would catch.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_options.h"
#include "bridge/bridge_state_file.h"
#include "bridge/bridge_stats.h"
#include "bridge/queue_stop_watch.h"
#include "bridge/sparkplug_payload.h"
#include "bridge/value_journal.h"
#include "sparkplug_b.pb-c.h"
#include "platform/queue/queue_paths.h"
#include "support/test_env.h"

namespace {

using namespace krelsub::bridge;
using krel::test::ScopedTempDir;

// ---- options ------------------------------------------------------------

const char* FakeEnv(const char* name) {
  // Passed to the parser in place of the real environment, so the tests need not change the
  // process's own variables. A null result means the variable is not set.
  return std::strcmp(name, "BRIDGE_PW") == 0 ? "s3cret" : nullptr;
}

// The pointers in argv refer to the strings of `args`, which is held by value and so outlives the
// call. There is no program name in front: the first element is already an option.
std::optional<BridgeOptions> Parse(std::vector<std::string> args, std::string* error) {
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return ParseBridgeOptions(static_cast<int>(argv.size()), argv.data(), FakeEnv, error);
}

// A complete, valid command line with a single pair, 7:1. Tests add to it to show that one further
// argument changes the result.
const std::vector<std::string> kBase = {"--broker", "mqtt://127.0.0.1:1999", "--group", "plant",
                                        "--node", "m1", "7:1"};

// The extra arguments go after the pair, so options and pairs can be mixed. Adding an option that
// kBase already has makes it a repeated one.
std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> args = kBase;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(BridgeOptions, DefaultsComeFromTheNode) {
  std::string error;
  const auto o = Parse(kBase, &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->broker.host, "127.0.0.1");
  EXPECT_EQ(o->broker.port, 1999);
  EXPECT_FALSE(o->broker.tls);
  // Three names are derived when not given: the subscription and the state folder from the node
  // "m1", the client id from the group and the node.
  EXPECT_EQ(o->subscription, "bridge-m1");
  EXPECT_EQ(o->client_id, "krelsub-plant-m1");
  EXPECT_EQ(o->state_dir, "krelsub-bridge-m1");
  ASSERT_EQ(o->pairs.size(), 1u);
  EXPECT_EQ(o->pairs[0].record, 7);
  EXPECT_FALSE(o->has_password);
  EXPECT_FALSE(o->sync_journal);
}

// A flag without a value: it must not swallow the pair after it.
TEST(BridgeOptions, SyncJournalIsAFlagWithoutAValue) {
  std::string error;
  // The pair "8:2" comes straight after the flag. If the flag took a value, the pair would be
  // consumed and only 7:1 would be left.
  const auto o = Parse(With({"--sync-journal", "8:2"}), &error);
  ASSERT_TRUE(o) << error;
  EXPECT_TRUE(o->sync_journal);
  ASSERT_EQ(o->pairs.size(), 2u);
  EXPECT_EQ(o->pairs[1].record, 8);
  EXPECT_EQ(o->pairs[1].field, 2);
}

TEST(BridgeOptions, RefusedArgumentsSayWhy) {
  struct Case {
    std::vector<std::string> args;
    // A word the error must contain.
    const char* says;
    // The fault the case would catch.
    const char* fault;
  };
  // With() is used where one argument spoils a valid line. The lists written out in full change or
  // leave out something kBase already has; adding a second --broker there would be refused as a
  // repeat and hide the fault meant.
  const std::vector<Case> cases = {
      {With({"--password", "x"}), "never taken from the command line",
       "a password accepted on the command line"},
      {With({"--password=x"}), "never taken from the command line", "the = form slipping by"},
      {{"--group", "g", "--node", "n", "1:1"}, "--broker", "no broker accepted"},
      {With({"--broker", "mqtt://h"}), "twice", "a repeated option silently overriding"},
      {{"--broker", "tcp://h:1", "--group", "g", "--node", "n", "1:1"}, "mqtt://",
       "another scheme taken as MQTT"},
      {{"--broker", "mqtt://h:70000", "--group", "g", "--node", "n", "1:1"}, "mqtt://",
       "a port out of range"},
      {{"--broker", "mqtts://h", "--group", "g", "--node", "n", "1:1"}, "--tls-ca",
       "TLS without certificates to check the broker against"},
      {With({"--tls-ca", "ca.pem"}), "mqtts", "a CA given for a plain connection"},
      {{"--broker", "mqtt://h", "--group", "a/b", "--node", "n", "1:1"}, "--group",
       "a group id that breaks the topic"},
      {{"--broker", "mqtt://h", "--group", "g", "--node", "n+", "1:1"}, "--node",
       "a node id with a wildcard"},
      {With({"--password-env", "BRIDGE_PW"}), "--username", "a password without a user"},
      {With({"--username", "u", "--password-env", "UNSET_VAR"}), "not set",
       "an unset variable taken as an empty password"},
      {With({"--username", "u", "--password-env", "BRIDGE_PW", "--password-file", "f"}),
       "exclude", "two password sources"},
      {With({"--batch", "0"}), "--batch", "a batch of no metrics"},
      {With({"--keepalive", "1"}), "--keepalive", "a keepalive too short to notice a broker"},
      {With({"7:x"}), "RECORD:FIELD", "a malformed pair"},
      {With({"9-3:1"}), "RECORD:FIELD", "a range running backwards"},
      {{"--broker", "mqtt://h", "--group", "g", "--node", "n"}, "no pairs", "nothing to bridge"},
      {With({"--name", std::string(32, 'n')}), "31", "a subscription name the library refuses"},
      {With({"--frobnicate", "1"}), "unknown", "an unknown option ignored"},
      {With({"--batch"}), "needs a value", "an option without its value"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto o = Parse(c.args, &error);
    EXPECT_FALSE(o) << c.fault;
    // The text is checked as well as the refusal, so a case refused for some other reason does not
    // pass.
    EXPECT_NE(error.find(c.says), std::string::npos) << c.fault << ": " << error;
  }
}

TEST(BridgeOptions, PasswordComesFromTheVariableOrTheFirstLineOfTheFile) {
  std::string error;
  auto o = Parse(With({"--username", "u", "--password-env", "BRIDGE_PW"}), &error);
  ASSERT_TRUE(o) << error;
  EXPECT_TRUE(o->has_password);
  EXPECT_EQ(o->password, "s3cret");

  ScopedTempDir dir;
  const std::string file = dir.path() + "/pw";
  // Only the first line counts, and its carriage return must go as well as its newline, or a file
  // saved with CRLF endings would give a password with an extra character.
  std::ofstream(file) << "from-file\r\nsecond line\n";
  o = Parse(With({"--username", "u", "--password-file", file}), &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->password, "from-file");
  // A file that cannot be read is an error, not an empty password.
  EXPECT_FALSE(Parse(With({"--username", "u", "--password-file", dir.path() + "/none"}), &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST(BridgeOptions, RangesAndThePairsFileExpandRecordByRecord) {
  ScopedTempDir dir;
  const std::string file = dir.path() + "/pairs";
  // The file mixes a comment line, spaces around a pair, an empty line and a comment after a pair.
  // In "3:-2-1" the first '-' is a sign and the second separates the ends, so the fields run from
  // -2 to 1.
  std::ofstream(file) << "# comment\n  3:-2-1  \n\n10:5 # trailing\n";
  std::string error;
  const auto o = Parse({"--broker", "mqtt://h", "--group", "g", "--node", "n", "1-2:7-8",
                        "--pairs-file", file}, &error);
  ASSERT_TRUE(o) << error;
  // Records form the outer loop and fields the inner one. The argument gives 2 x 2 = 4 pairs, then
  // the file gives four for record 3 and one for record 10: nine in all.
  const std::vector<std::pair<int, int>> want = {{1, 7},  {1, 8}, {2, 7}, {2, 8}, {3, -2},
                                                 {3, -1}, {3, 0}, {3, 1}, {10, 5}};
  ASSERT_EQ(o->pairs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(o->pairs[i].record, want[i].first) << i;
    EXPECT_EQ(o->pairs[i].field, want[i].second) << i;
  }
  // Opening the stream again truncates the file, so the bad line is now the second one, and the
  // error must carry ":2:".
  std::ofstream(file) << "1:1\nnonsense\n";
  EXPECT_FALSE(Parse({"--broker", "mqtt://h", "--group", "g", "--node", "n", "--pairs-file", file},
                     &error));
  EXPECT_NE(error.find(":2:"), std::string::npos) << "the bad line is named: " << error;
  std::vector<krelsub::demo::Pair> pairs;
  // The range asks for 2,000,001 records with 2 fields each, 4,000,002 pairs. The refusal must
  // leave the output empty, not partly filled.
  EXPECT_FALSE(ParsePairSpec("0-2000000:0-1", &pairs)) << "more pairs than the cap";
  EXPECT_TRUE(pairs.empty());
}

// Without a port the scheme decides: 1883 for mqtt, 8883 for mqtts. One trailing '/' is accepted.
// An empty host, a user name in the URL, port 0 and a missing scheme are refused.
TEST(BridgeOptions, BrokerUrls) {
  const auto plain = ParseBrokerUrl("mqtt://broker.local");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, 1883);
  const auto tls = ParseBrokerUrl("mqtts://10.1.2.3:9999/");
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->host, "10.1.2.3");
  EXPECT_EQ(tls->port, 9999);
  EXPECT_EQ(ParseBrokerUrl("mqtts://h")->port, 8883);
  for (const char* bad : {"mqtt://", "mqtt://:1883", "mqtt://u@h", "mqtt://h:0", "h:1883"}) {
    EXPECT_FALSE(ParseBrokerUrl(bad)) << bad;
  }
}

// ---- payloads -----------------------------------------------------------

using Payload = Krel__Sparkplug__Payload;
using Metric = Krel__Sparkplug__Payload__Metric;
using PayloadPtr = std::unique_ptr<Payload, void (*)(Payload*)>;

// The unpacked message is allocated by protobuf-c and must be released by its own function, hence
// the deleter. Malformed bytes give a null pointer, which the callers assert on before they look
// at a field.
PayloadPtr Unpack(const std::vector<uint8_t>& bytes) {
  return PayloadPtr(krel__sparkplug__payload__unpack(nullptr, bytes.size(), bytes.data()),
                    [](Payload* p) { krel__sparkplug__payload__free_unpacked(p, nullptr); });
}

// The value's bytes as they lie in memory, in the host's byte order, which is the form
// BridgedValue holds. T must be trivially copyable.
template <typename T>
std::string Bytes(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The default stamp is 1,700,000,000 seconds and 123,456 microseconds, which a payload carries as
// 1700000000123 ms.
BridgedValue Value(int32_t record, int32_t field, int16_t type, std::string bytes,
                   int16_t quality = 0, _XUSTS stamp = {1700000000, 123456}) {
  BridgedValue v;
  v.record = record;
  v.field = field;
  v.cache_type = type;
  v.quality = quality;
  v.stamp = stamp;
  v.bytes = std::move(bytes);
  return v;
}

TEST(SparkplugPayload, DataCarriesEachCacheTypeAsItsSparkplugType) {
  const std::vector<BridgedValue> values = {
      Value(1, 2, kCacheInt16, Bytes<int16_t>(-5), -3),
      Value(2097151, -1, kCacheInt32, Bytes<int32_t>(-2000000000), 192),
      Value(3, 3, kCacheReal32, Bytes<float>(1.5f)),
      Value(4, 4, kCacheReal64, Bytes<double>(-2.25)),
      Value(5, 5, kCacheStamp, Bytes(_XUSTS{1600000000, 999999})),
      Value(6, 6, kCacheText, "abc"),
  };
  // BuildData takes pointers, so `values` has to be complete before they are collected: a later
  // insertion could move the elements.
  std::vector<const BridgedValue*> pointers;
  for (const auto& v : values) pointers.push_back(&v);
  const auto payload = Unpack(BuildData(1234, 77, pointers));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->seq, 77u);
  EXPECT_EQ(payload->timestamp, 1234u);
  ASSERT_EQ(payload->n_metrics, values.size());
  const uint32_t want_types[] = {kSpInt16, kSpInt32, kSpFloat, kSpDouble, kSpDateTime, kSpString};
  for (size_t i = 0; i < values.size(); ++i) {
    const Metric* m = payload->metrics[i];
    EXPECT_EQ(m->name, nullptr) << "data messages name metrics by alias only";
    EXPECT_EQ(m->alias, PairAlias(values[i].record, values[i].field));
    EXPECT_EQ(m->datatype, want_types[i]) << i;
    // 1,700,000,000 x 1000 plus 123,456 / 1000 = 123, the rest cut off. The message's own time,
    // 1234, must not appear here.
    EXPECT_EQ(m->timestamp, 1700000000123u) << "the value's own stamp, in ms";
    ASSERT_NE(m->properties, nullptr);
    ASSERT_EQ(m->properties->n_keys, 1u);
    EXPECT_STREQ(m->properties->keys[0], "Quality");
    // The property holds the quality as an unsigned 32-bit number; the cast back recovers a
    // negative one such as -3.
    EXPECT_EQ(static_cast<int32_t>(m->properties->values[0]->int_value), values[i].quality);
  }
  // Widening the 16 bits without their sign would give 0x0000FFFB, which a reader takes as 65531.
  EXPECT_EQ(payload->metrics[0]->int_value, 0xFFFFFFFBu) << "int16 -5 sign-extended";
  EXPECT_EQ(static_cast<int32_t>(payload->metrics[1]->int_value), -2000000000);
  EXPECT_EQ(payload->metrics[2]->float_value, 1.5f);
  EXPECT_EQ(payload->metrics[3]->double_value, -2.25);
  // The microseconds are cut, not rounded: 999,999 becomes 999 ms and does not carry into the next
  // second.
  EXPECT_EQ(payload->metrics[4]->long_value, 1600000000999u);
  EXPECT_STREQ(payload->metrics[5]->string_value, "abc");
  // 2097151 is 2^21 - 1, and -1 read as an unsigned 32-bit number is 2^32 - 1. Together they fill
  // 53 bits, the range in which a double still holds every integer exactly.
  EXPECT_EQ(PairAlias(2097151, -1), (1ull << 53) - 1) << "the largest alias stays below 2^53";
}

// The data message is encoded by hand; protobuf-c's own packer, given the
// same message, is the reference: the bytes must be the same, for every
// type, a value of the wrong size (sent as null), texts empty, cut at a
// zero byte and of the longest length, and numbers at their edges.
std::vector<uint8_t> ReferenceData(uint64_t now_ms, uint8_t seq,
                                   const std::vector<BridgedValue>& values) {
  // The messages point into these vectors, so each gets its full size here and must not grow
  // afterwards: a reallocation would leave the pointers dangling while the payload is packed.
  const size_t n = values.size();
  std::vector<Metric> metrics(n);
  std::vector<Metric*> pointers(n);
  std::vector<Krel__Sparkplug__Payload__PropertySet> sets(n);
  std::vector<Krel__Sparkplug__Payload__PropertyValue> qualities(n);
  std::vector<Krel__Sparkplug__Payload__PropertyValue*> quality_pointers(n);
  // protobuf-c takes keys as non-const char pointers, so the name lives in an array of its own
  // instead of being a literal with its const cast away.
  static char key[] = "Quality";
  static char* keys[] = {key};
  for (size_t i = 0; i < n; ++i) {
    const BridgedValue& v = values[i];
    Metric* m = &metrics[i];
    krel__sparkplug__payload__metric__init(m);
    pointers[i] = m;
    // Optional fields are packed only when their has_ flag is set; a value stored without it would
    // be missing from the bytes.
    m->has_alias = m->has_timestamp = m->has_datatype = true;
    m->alias = PairAlias(v.record, v.field);
    m->timestamp = StampMillis(v.stamp);
    m->datatype = SparkplugTypeOf(v.cache_type);
    const size_t size = v.bytes.size();
    // Type and size must agree before the bytes are read as a number. A cacheInt32 of two bytes
    // fails both halves of this test and ends up in the null branch.
    if ((v.cache_type == kCacheInt16 && size == 2) || (v.cache_type == kCacheInt32 && size == 4)) {
      m->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
      int32_t x = 0;
      if (size == 2) {
        int16_t h;
        std::memcpy(&h, v.bytes.data(), 2);
        // Going through int16_t extends the sign. Copying two bytes straight into x would turn -5
        // into 65531 on a little-endian machine.
        x = h;
      } else {
        std::memcpy(&x, v.bytes.data(), 4);
      }
      m->int_value = static_cast<uint32_t>(x);
    } else if (v.cache_type == kCacheReal32 && size == 4) {
      m->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
      std::memcpy(&m->float_value, v.bytes.data(), 4);
    } else if (v.cache_type == kCacheReal64 && size == 8) {
      m->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
      std::memcpy(&m->double_value, v.bytes.data(), 8);
    } else if (v.cache_type == kCacheStamp && size == 8) {
      _XUSTS stamp;
      std::memcpy(&stamp, v.bytes.data(), 8);
      m->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
      m->long_value = StampMillis(stamp);
    } else if (v.cache_type == kCacheText) {
      m->value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
      // The packer takes the length with strlen, so a text ends at its first zero byte: "ab\0cd"
      // is packed as "ab". The pointer stays good because `values` outlives the packing.
      m->string_value = const_cast<char*>(v.bytes.c_str());
    } else {
      // Reached by a wrong size and by an unknown type. The init call left the value case unset,
      // so only the null flag goes out.
      m->has_is_null = true;
      m->is_null = true;
    }
    krel__sparkplug__payload__property_value__init(&qualities[i]);
    qualities[i].has_type = true;
    qualities[i].type = kSpInt32;
    qualities[i].value_case = KREL__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
    // The inner cast extends the sign and the outer one keeps the bits: -3 becomes 0xFFFFFFFD.
    qualities[i].int_value = static_cast<uint32_t>(static_cast<int32_t>(v.quality));
    quality_pointers[i] = &qualities[i];
    krel__sparkplug__payload__property_set__init(&sets[i]);
    sets[i].n_keys = 1;
    sets[i].keys = keys;
    sets[i].n_values = 1;
    sets[i].values = &quality_pointers[i];
    m->properties = &sets[i];
  }
  Krel__Sparkplug__Payload payload;
  krel__sparkplug__payload__init(&payload);
  // Both fields are flagged even when zero, so a time or sequence number of 0 is still written.
  payload.has_timestamp = payload.has_seq = true;
  payload.timestamp = now_ms;
  payload.seq = seq;
  payload.n_metrics = n;
  payload.metrics = pointers.data();
  // The pack call writes without a bounds check, so the buffer must have the size computed for
  // this same message, with no field changed in between.
  std::vector<uint8_t> out(krel__sparkplug__payload__get_packed_size(&payload));
  krel__sparkplug__payload__pack(&payload, out.data());
  return out;
}

TEST(SparkplugPayload, DataBytesAreThoseOfTheGenericPacker) {
  // The length is given explicitly; built from the literal alone, the string would stop at the
  // zero byte.
  std::string with_zero("ab\0cd", 5);
  // The qualities 127 and 128 lie on either side of the step from a one-byte to a two-byte varint;
  // negative numbers, stored as unsigned 32-bit values, need five bytes.
  const std::vector<BridgedValue> values = {
      Value(1, 2, kCacheInt16, Bytes<int16_t>(-32768), -32768),
      Value(1, 3, kCacheInt16, Bytes<int16_t>(32767), 32767),
      Value(2097151, -1, kCacheInt32, Bytes<int32_t>(INT32_MIN), -1),
      Value(0, 0, kCacheInt32, Bytes<int32_t>(0), 0, _XUSTS{0, 0}),
      Value(3, 3, kCacheReal32, Bytes<float>(-0.0f), 127),
      Value(4, 4, kCacheReal64, Bytes<double>(1e300), 128),
      Value(5, 5, kCacheStamp, Bytes(_XUSTS{2147483647, 999999}), 192, _XUSTS{2147483647, 999999}),
      Value(6, 6, kCacheText, ""),
      Value(6, 7, kCacheText, with_zero),
      Value(6, 8, kCacheText, std::string(604, 'z')),
      Value(7, 1, kCacheInt32, Bytes<int16_t>(5)),  // wrong size: null
      Value(7, 2, kCacheReal64, "abc"),             // wrong size: null
      Value(7, 3, 9, "?"),                          // no such type: null
  };
  // The times run from a one-byte varint to the longest, ten bytes for all 64 bits set. The
  // sequence numbers do the same on a small scale: 127 takes one byte and 255 two.
  for (const uint64_t now : {uint64_t{0}, uint64_t{1766500000123}, ~uint64_t{0}}) {
    for (const uint8_t seq : {uint8_t{0}, uint8_t{127}, uint8_t{255}}) {
      std::vector<const BridgedValue*> pointers;
      for (const auto& v : values) pointers.push_back(&v);
      EXPECT_EQ(BuildData(now, seq, pointers), ReferenceData(now, seq, values))
          << "now " << now << " seq " << int{seq};
      // Each value alone too, so that a fault is named by its value.
      for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(BuildData(now, seq, {&values[i]}), ReferenceData(now, seq, {values[i]}))
            << "value " << i;
      }
    }
  }
  // With no values the message still has its time and sequence number, and nothing after them.
  EXPECT_EQ(BuildData(5, 1, {}), ReferenceData(5, 1, {}));
}

TEST(SparkplugPayload, BirthDeclaresEveryPairAndBdSeq) {
  // One pair has a value and the other has neither a value nor a known type, the two states in
  // which a pair can be declared.
  const BridgedValue known = Value(8, 1, kCacheReal64, Bytes<double>(7.0), 5);
  const auto payload =
      Unpack(BuildBirth(99, 0, 42, {BirthMetric{8, 1, kSpDouble, &known},
                                    BirthMetric{9, 2, kSpUnknown, nullptr}}));
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->has_seq);
  // The birth is built with sequence number 0, which must be present on the wire and not dropped
  // as a default.
  EXPECT_EQ(payload->seq, 0u);
  // The bdSeq metric and the rebirth control come first, then the two pairs in the order given.
  ASSERT_EQ(payload->n_metrics, 4u);
  EXPECT_STREQ(payload->metrics[0]->name, "bdSeq");
  EXPECT_EQ(payload->metrics[0]->datatype, kSpInt64);
  EXPECT_EQ(payload->metrics[0]->long_value, 42u);
  EXPECT_STREQ(payload->metrics[1]->name, "Node Control/Rebirth");
  EXPECT_EQ(payload->metrics[1]->datatype, kSpBoolean);
  EXPECT_FALSE(payload->metrics[1]->boolean_value);
  const Metric* m = payload->metrics[2];
  // Unlike a data message, the birth carries the name "record/field" as well as the alias. This is
  // where a receiver learns which alias stands for which pair.
  EXPECT_STREQ(m->name, "8/1");
  EXPECT_EQ(m->alias, PairAlias(8, 1));
  EXPECT_EQ(m->datatype, kSpDouble);
  EXPECT_EQ(m->double_value, 7.0);
  EXPECT_FALSE(m->is_null);
  const Metric* unknown = payload->metrics[3];
  EXPECT_STREQ(unknown->name, "9/2");
  EXPECT_TRUE(unknown->has_is_null && unknown->is_null) << "no value yet: null";
  // The null flag replaces the value: no zero is sent that could be mistaken for a reading.
  EXPECT_EQ(unknown->value_case, KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE__NOT_SET);
}

TEST(SparkplugPayload, DeathHasBdSeqAndNoSeq) {
  const auto payload = Unpack(BuildDeath(5, 255));
  ASSERT_TRUE(payload);
  // A death message has no sequence number at all, which differs from having 0. Its bdSeq, tried
  // here at 255, is what ties it to a birth.
  EXPECT_FALSE(payload->has_seq);
  ASSERT_EQ(payload->n_metrics, 1u);
  EXPECT_STREQ(payload->metrics[0]->name, "bdSeq");
  EXPECT_EQ(payload->metrics[0]->long_value, 255u);
}

TEST(SparkplugPayload, NodeCommandAsksForRebirthOnlyWhenTrue) {
  // Builds a command with a single boolean metric and returns its packed bytes. The message points
  // at the local list and the caller's name, which need to live only until it is packed.
  const auto command = [](bool value, const char* name) {
    Metric m;
    krel__sparkplug__payload__metric__init(&m);
    m.name = const_cast<char*>(name);
    m.value_case = KREL__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
    m.boolean_value = value;
    Metric* list[] = {&m};
    Payload p;
    krel__sparkplug__payload__init(&p);
    p.n_metrics = 1;
    p.metrics = list;
    std::vector<uint8_t> out(krel__sparkplug__payload__get_packed_size(&p));
    krel__sparkplug__payload__pack(&p, out.data());
    return out;
  };
  auto yes = command(true, "Node Control/Rebirth");
  auto no = command(false, "Node Control/Rebirth");
  // Another control with the value true: the name must match too, or an unrelated command would
  // cause a rebirth. It still decodes as a command, one that asks for nothing.
  auto other = command(true, "Node Control/Reboot");
  EXPECT_TRUE(ReadNodeCommand(yes.data(), yes.size())->rebirth);
  EXPECT_FALSE(ReadNodeCommand(no.data(), no.size())->rebirth);
  EXPECT_FALSE(ReadNodeCommand(other.data(), other.size())->rebirth);
  // Each byte has its continuation bit set, so the first field's tag never ends and the message
  // cannot be decoded.
  const uint8_t garbage[] = {0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(ReadNodeCommand(garbage, sizeof garbage)) << "garbage is not a command";
  EXPECT_EQ(NodeTopic("g", "NCMD", "n"), "spBv1.0/g/NCMD/n");
}

// ---- journal ------------------------------------------------------------

std::vector<int32_t> PendingRecords(const ValueJournal& j) {
  // Kept in the journal's own order, so comparing the result with a list checks the order as well
  // as the contents.
  std::vector<int32_t> out;
  for (const auto& v : j.pending()) out.push_back(v.value.record);
  return out;
}

// A file that cannot be examined counts as 0 bytes, the same as an empty one.
uint64_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(ValueJournal, PendingValuesSurviveAReopenUntilAcknowledged) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/journal";
  std::string error;
  {
    auto j = ValueJournal::Open(path, &error);
    ASSERT_TRUE(j) << error;
    // Each text has as many characters as its record number, so frames differ in length and a
    // wrong step between them would show on reading.
    for (int32_t r = 1; r <= 5; ++r) {
      ASSERT_TRUE(j->Append(Value(r, 1, kCacheText, std::string(r, 'x')), &error)) << error;
    }
    std::vector<int32_t> done;
    // Acknowledging one number releases each value up to and including it: the second of five
    // releases records 1 and 2. The callback is given each released value, oldest first.
    ASSERT_TRUE(j->Acknowledge(j->pending()[1].number,
                               [&](const JournaledValue& v) { done.push_back(v.value.record); },
                               &error));
    EXPECT_EQ(done, (std::vector<int32_t>{1, 2}));
  }
  auto j = ValueJournal::Open(path, &error);
  ASSERT_TRUE(j) << error;
  EXPECT_EQ(PendingRecords(*j), (std::vector<int32_t>{3, 4, 5}));
  // Counts what this open found in the file, the three values left unacknowledged.
  EXPECT_EQ(j->recovered(), 3u);
  EXPECT_EQ(j->pending()[2].value, Value(5, 1, kCacheText, "xxxxx")) << "every field comes back";
  const uint64_t last = j->pending().back().number;
  ASSERT_TRUE(j->Append(Value(6, 1, kCacheInt16, Bytes<int16_t>(1)), &error));
  // Acknowledgement goes by number, so a number given out again after a reopen could release a
  // value that was not meant.
  EXPECT_GT(j->pending().back().number, last) << "numbers go on rising after a reopen";
  ASSERT_TRUE(j->Acknowledge(j->pending().back().number, [](const JournaledValue&) {}, &error));
  EXPECT_TRUE(j->pending().empty());
  // With its last value acknowledged the file shrinks to nothing at once, while the journal is
  // still open.
  EXPECT_EQ(FileSize(path), 0u) << "a journal with nothing pending is emptied";
}

TEST(ValueJournal, ATornTailIsCutOffAndWhatCameBeforeIsKept) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/journal";
  std::string whole;
  // The frames are made by the same function for each record but written by the test itself, so
  // the file's exact bytes are known. The third is kept apart so that it can be damaged alone.
  AppendValueFrame(1, Value(1, 1, kCacheInt32, Bytes<int32_t>(10)), &whole);
  AppendValueFrame(2, Value(2, 1, kCacheInt32, Bytes<int32_t>(20)), &whole);
  std::string third;
  AppendValueFrame(3, Value(3, 1, kCacheInt32, Bytes<int32_t>(30)), &third);
  // Every cut of the third frame, and one with a flipped byte.
  for (size_t cut = 0; cut <= third.size(); ++cut) {
    std::string damaged = third.substr(0, cut);
    // One bit changes and the length stays right, so only a check of the frame's contents can find
    // it.
    if (cut == third.size()) damaged[third.size() - 6] ^= 0x40;
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << whole << damaged; }
    std::string error;
    auto j = ValueJournal::Open(path, &error);
    ASSERT_TRUE(j) << error;
    EXPECT_EQ(PendingRecords(*j), (std::vector<int32_t>{1, 2})) << "cut at " << cut;
    // The file itself must shrink. Otherwise the next append would lie behind the damaged bytes,
    // where a reader that stops at them would not reach it.
    EXPECT_EQ(FileSize(path), whole.size()) << "the torn frame is cut off";
    ASSERT_TRUE(j->Append(Value(4, 1, kCacheInt32, Bytes<int32_t>(40)), &error));
    // The first journal is closed before the second is opened; assigning directly would open the
    // new one while the old still held the file.
    j.reset();
    j = ValueJournal::Open(path, &error);
    EXPECT_EQ(PendingRecords(*j), (std::vector<int32_t>{1, 2, 4}))
        << "a value written after the cut is read back, cut at " << cut;
  }
}

// The journal is written through a shared mapping: a process killed
// straight after its appends, with the file grown past its frames and never
// closed, leaves every value to the next open, which cuts the zeros off.
TEST(ValueJournal, AppendsOutliveAKillOfTheWriter) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/journal";
  // The kill has to hit a real process, so the writer runs in a child. The child leaves only
  // through _exit or the signal and so never returns into the test runner.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child makes no test assertions, as their results would be lost with it. Its exit codes 3
    // and 4 tell a failed open from a failed append.
    std::string error;
    auto j = ValueJournal::Open(path, &error);
    if (!j) ::_exit(3);
    for (int32_t r = 1; r <= 300; ++r) {
      if (!j->Append(Value(r, 2, kCacheText, std::string(static_cast<size_t>(r), 'k')), &error)) {
        ::_exit(4);
      }
    }
    ::raise(SIGKILL);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Any exit code means that the child did not reach its kill, and the status printed tells which
  // step failed.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The file is extended in large steps before the frames need the room, so after a kill it is
  // longer than its contents and ends in zeros.
  EXPECT_GE(FileSize(path), ValueJournal::kGrowBytes) << "grown ahead of its frames";
  std::string error;
  auto j = ValueJournal::Open(path, &error);
  ASSERT_TRUE(j) << error;
  ASSERT_EQ(j->pending().size(), 300u);
  for (int32_t r = 1; r <= 300; ++r) {
    EXPECT_EQ(j->pending()[static_cast<size_t>(r - 1)].value,
              Value(r, 2, kCacheText, std::string(static_cast<size_t>(r), 'k')));
  }
  // file_bytes() counts the frames alone; after the open the file on disk must have the same
  // length.
  EXPECT_EQ(FileSize(path), j->file_bytes()) << "the zeros past the frames are cut off";
}

// A take is recorded before the library is asked for a value: one left
// open (the bridge killed inside it) is told by the next open, once; one
// completed by its value or wiped after an empty queue is not.
TEST(ValueJournal, ATakeLeftOpenIsToldOnceAndOnlyThen) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/journal";
  const BridgedValue first = Value(1, 1, kCacheInt32, Bytes<int32_t>(1));
  const BridgedValue second = Value(2, 1, kCacheInt32, Bytes<int32_t>(2));
  enum Ending { kCompleted, kWiped, kLeftOpen };
  // Each turn writes one completed take and then begins a second, which ends in one of the three
  // ways.
  for (const Ending ending : {kCompleted, kWiped, kLeftOpen}) {
    // Each ending starts from no file, so that nothing pending from the turn before is counted.
    std::filesystem::remove(path);
    std::string error;
    uint64_t bytes_before_take = 0;
    {
      auto j = ValueJournal::Open(path, &error);
      ASSERT_TRUE(j) << error;
      ASSERT_TRUE(j->BeginTake(&error) && j->Append(first, &error)) << error;
      // Measured between the two takes: the length to which the file must return when the second
      // one is left open.
      bytes_before_take = j->file_bytes();
      ASSERT_TRUE(j->BeginTake(&error)) << error;
      if (ending == kCompleted) {
        ASSERT_TRUE(j->Append(second, &error)) << error;
      }
      // The queue turned out to be empty, so the mark of the take is removed and no value follows
      // it.
      if (ending == kWiped) j->CancelTake();
      // Left as a kill leaves it: no clean close.
      if (ending == kLeftOpen) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        // The copy is made while the journal is still open, so it holds the mark of the take and
        // the room grown past the frames, as a killed process would leave them.
        std::string copy(static_cast<size_t>(FileSize(path)), '\0');
        ASSERT_EQ(::pread(fd, copy.data(), copy.size(), 0), static_cast<ssize_t>(copy.size()));
        ::close(fd);
        // The order matters: the clean close must come after the copy, which would otherwise show
        // a tidied file, and before the copy is written back, or the close would alter it.
        j.reset();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << copy;
      }
    }
    auto j = ValueJournal::Open(path, &error);
    ASSERT_TRUE(j) << error;
    EXPECT_EQ(j->take_interrupted(), ending == kLeftOpen) << ending;
    // The second value is there only if its append was made. An open take reports that a value may
    // be missing but yields none.
    const std::vector<int32_t> expected =
        ending == kCompleted ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{1};
    EXPECT_EQ(PendingRecords(*j), expected) << ending;
    if (ending == kLeftOpen) {
      EXPECT_EQ(FileSize(path), bytes_before_take) << "the open take is cut off";
      j.reset();
      // The first open removed the mark when it reported it, so a second open finds an ordinary
      // journal.
      j = ValueJournal::Open(path, &error);
      ASSERT_TRUE(j) << error;
      EXPECT_FALSE(j->take_interrupted()) << "told once";
    }
  }
}

// A journal that cannot grow (here a file size limit; a full disk alike)
// fails the append that needs the room, cleanly, rather than storing
// into a mapping past the file's end; what was appended before stays.
TEST(ValueJournal, AJournalThatCannotGrowFailsTheAppendAndKeepsTheRest) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/journal";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Room for two growth steps: the journal opens and takes many values before it meets the
    // limit. The limit is set in the child alone, so the test process keeps its own.
    const rlimit limit{2 * ValueJournal::kGrowBytes, 2 * ValueJournal::kGrowBytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    std::string error;
    auto j = ValueJournal::Open(path, &error);
    if (!j) ::_exit(4);
    const std::string text(600, 'g');
    // The bound only keeps a journal that never fails from running on for ever; its texts alone
    // would come to 60 MB.
    for (int32_t r = 1; r <= 100000; ++r) {
      if (!j->Append(Value(r, 1, kCacheText, text), &error)) {
        const bool said = error.find("cannot grow the journal") != std::string::npos;
        // The append that failed must not leave its value in the list: when the one for record r
        // fails, r - 1 values are pending.
        const bool kept = j->pending().size() == static_cast<size_t>(r - 1);
        ::_exit(said && kept && r > 1000 ? 0 : 5);
      }
    }
    ::_exit(6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A store past the end of the file in a shared mapping raises SIGBUS, so death by a signal here
  // would mean that the journal wrote without first getting the room.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string error;
  auto j = ValueJournal::Open(path, &error);
  ASSERT_TRUE(j) << error;
  EXPECT_GT(j->pending().size(), 1000u);
  // The records must run from 1 without a gap, which shows that the failure cost none of the
  // earlier values.
  for (size_t i = 0; i < j->pending().size(); ++i) {
    ASSERT_EQ(j->pending()[i].value.record, static_cast<int32_t>(i + 1));
  }
}

// Frames whose numbers do not rise are bytes of an earlier life of the
// file, not values: reading stops before them.
TEST(ValueJournal, FramesWhoseNumbersDoNotRiseEndTheJournal) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/journal";
  std::string frames;
  AppendValueFrame(7, Value(7, 1, kCacheInt32, Bytes<int32_t>(7)), &frames);
  AppendValueFrame(8, Value(8, 1, kCacheInt32, Bytes<int32_t>(8)), &frames);
  const size_t whole = frames.size();
  // 3 after 8 breaks the rise. The frame numbered 9 is well formed and higher than 8, but lies
  // behind the break and must not be picked up either.
  AppendValueFrame(3, Value(3, 1, kCacheInt32, Bytes<int32_t>(3)), &frames);
  AppendValueFrame(9, Value(9, 1, kCacheInt32, Bytes<int32_t>(9)), &frames);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << frames; }
  std::string error;
  auto j = ValueJournal::Open(path, &error);
  ASSERT_TRUE(j) << error;
  EXPECT_EQ(PendingRecords(*j), (std::vector<int32_t>{7, 8}));
  // The file is cut back to the first two frames, so the old ones cannot be read again later.
  EXPECT_EQ(FileSize(path), whole);
}

TEST(ValueJournal, AGrownJournalIsRewrittenWithOnlyItsPendingValues) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/journal";
  std::string error;
  auto j = ValueJournal::Open(path, &error);
  ASSERT_TRUE(j) << error;
  // One value always stays pending, so the file never empties by itself.
  const std::string text(600, 't');
  int32_t record = 0;
  // This first value is appended before the loop, so each turn starts with one pending, adds a
  // second and acknowledges the older one.
  ASSERT_TRUE(j->Append(Value(record++, 1, kCacheText, text), &error));
  while (record < 20000) {
    ASSERT_TRUE(j->Append(Value(record++, 1, kCacheText, text), &error));
    ASSERT_TRUE(j->Acknowledge(j->pending().front().number, [](const JournaledValue&) {},
                               &error)) << error;
    // Checked in each turn, since the limit must hold throughout and not only at the end. The 2000
    // bytes leave room for the few frames of about 600 bytes written around a rewrite.
    ASSERT_LE(j->file_bytes(), ValueJournal::kCompactBytes + 2000);
  }
  EXPECT_EQ(j->pending().size(), 1u);
  j.reset();
  j = ValueJournal::Open(path, &error);
  ASSERT_TRUE(j) << error;
  // The last record written was 19999, the only one not acknowledged. It must have survived the
  // rewriting and still be readable after a reopen.
  EXPECT_EQ(PendingRecords(*j), (std::vector<int32_t>{record - 1}));
  EXPECT_LE(FileSize(path), ValueJournal::kCompactBytes + 2000);
}

// ---- state and statistics ----------------------------------------------

TEST(BridgeState, RoundTripsAndAMissingFileIsFresh) {
  ScopedTempDir dir;
  const std::string path = dir.path() + "/state";
  // The first start has no state file yet: the numbering begins at 0 and this is not an error.
  EXPECT_EQ(LoadBridgeState(path).next_bd_seq, 0);
  BridgeState state;
  state.next_bd_seq = 200;
  // Keys are the pairs' aliases. A negative field and a record near the upper end check that the
  // whole 64-bit key goes through the file.
  state.types[PairAlias(5, -7)] = kSpDouble;
  state.types[PairAlias(2097151, 3)] = kSpString;
  std::string error;
  ASSERT_TRUE(SaveBridgeState(path, state, &error)) << error;
  const BridgeState back = LoadBridgeState(path);
  EXPECT_EQ(back.next_bd_seq, 200);
  EXPECT_EQ(back.types, state.types);
}

TEST(BridgeStats, JsonHasEveryCounter) {
  BridgeStats s;
  s.values_read = 3;
  s.values_republished = 2;
  s.broker = BrokerState::kOffline;
  s.reading_held = true;
  s.queuing_stopped = true;
  s.queuing_stops = 4;
  s.changes_lost = 1234;
  const std::string json = StatsJson(s, 1.25);
  for (const char* part : {"\"values_read\":3", "\"values_republished\":2", "\"broker\":\"offline\"",
                           "\"reading_held\":true", "\"values_per_second\":1.2",
                           "\"queuing_stopped\":true", "\"queuing_stops\":4",
                           "\"changes_lost\":1234"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
  // The line meant for people groups the digits, 1,234, where the JSON keeps the plain number
  // 1234.
  const std::string line = ProgressText(s, 0);
  EXPECT_NE(line.find("queuing stopped, 1,234 changes lost"), std::string::npos) << line;
}

// The file the bridge looks at is the one the library's queue writes: the
// same name rule, for names that need no escape and names that do, folders
// with and without a trailing '/', with no IPC prefix and under prefixes.
TEST(QueueStopWatch, OverflowPathIsTheLibrarysOwn) {
  for (const char* prefix : {"", "t42_", "odd prefix@"}) {
    // The queue's own function is not given the prefix as an argument, so it is set in the
    // environment for it, while OverflowFilePath receives the same prefix directly.
    krel::test::ScopedEnv under("KREL_IPC_PREFIX", prefix);
    for (const std::string folder : {"/var/q", "/var/q//", "/"}) {
      for (const std::string name :
           {"bridge-m1", "a.b_c-D9", "with space/and%", "\xC3\xA9t\xC3\xA9"}) {
        krel::platform::QueueFilePaths paths;
        ASSERT_EQ(krel::platform::MakeQueueFilePaths(folder, name, &paths), 0) << name;
        // If the two rules differed, the bridge would look at a file the queue does not write, and
        // a stop of the queuing would pass unnoticed.
        EXPECT_EQ(OverflowFilePath(folder, name, prefix), paths.overflow)
            << "prefix '" << prefix << "' folder " << folder << " name " << name;
      }
    }
  }
}

// A limit of 2 KiB: queuing stops at 3 x 1024 bytes (the size in KiB,
// rounded down, greater than the limit), and resumes once drained below
// 1024 bytes, on the first value read after it.
TEST(QueueStopWatch, StopsPastTheLimitAndResumesOnTheFirstValueAfterTheDrain) {
  QueueStopWatch w(2);
  using Turn = QueueStopWatch::Turn;
  using Phase = QueueStopWatch::Phase;
  // The looks are fed to one watch in turn, so each result depends on those before it. 3071 / 1024
  // gives 2, which is not over the limit; 3072 gives 3, which is.
  const struct {
    uint64_t bytes;
    Turn turn;
    Phase phase;
  } looks[] = {
      {0, Turn::kNone, Phase::kQueuing},       {3071, Turn::kNone, Phase::kQueuing},
      {3072, Turn::kStopped, Phase::kStopped}, {90000, Turn::kNone, Phase::kStopped},
      {1024, Turn::kNone, Phase::kStopped},    {1023, Turn::kNone, Phase::kDrained},
      {5000, Turn::kNone, Phase::kDrained},
  };
  // A turn is reported only in the look that causes it, so 90,000 bytes after the stop give none.
  // The last look is over the limit again, yet the phase stays drained, as only a read value
  // resumes the queuing.
  for (const auto& look : looks) {
    EXPECT_EQ(w.SawOverflow(look.bytes), look.turn) << look.bytes;
    EXPECT_EQ(w.phase(), look.phase) << look.bytes;
  }
  EXPECT_EQ(w.stops(), 1u);
  EXPECT_EQ(w.ReadAfterDrain(0), Turn::kResumed);
  EXPECT_EQ(w.phase(), Phase::kQueuing);
  // With the queuing already resumed, a further value read changes nothing.
  EXPECT_EQ(w.ReadAfterDrain(0), Turn::kNone);
  // After the resume the watch is armed again, and the next pass over the limit counts as a second
  // stop.
  EXPECT_EQ(w.SawOverflow(3072), Turn::kStopped);
  EXPECT_EQ(w.stops(), 2u);
}

// Marks count only while not queuing; on the resume, pairs that also had a
// value read are taken back, no more than the last collect counted.
TEST(QueueStopWatch, CountsMarksOnlyWhileStopped) {
  // With a limit of 0 the queuing stops at the first full KiB, 1024 bytes.
  QueueStopWatch w(0);
  w.Collected(7);
  EXPECT_EQ(w.changes_lost(), 0u);
  w.SawOverflow(1024);
  w.Collected(5);
  w.Collected(3);
  // 5 + 3; the 7 collected before the stop are not losses, since those changes could still be
  // queued.
  EXPECT_EQ(w.changes_lost(), 8u);
  w.SawOverflow(0);
  // The file has drained, but no value has been read since, so these two still count and make 10.
  w.Collected(2);
  EXPECT_EQ(w.changes_lost(), 10u);
  EXPECT_EQ(w.ReadAfterDrain(9), QueueStopWatch::Turn::kResumed);
  // Nine pairs had a value read, but the last collect counted only 2, so 10 - 2 = 8. Taking back
  // all nine would also remove losses counted earlier.
  EXPECT_EQ(w.changes_lost(), 8u);
  w.Collected(4);
  EXPECT_EQ(w.changes_lost(), 8u);
}

// Near the limit a read batch is cut so that it cannot take the file past
// the limit and empty it unseen; a batch that drained a file that could
// have passed the limit in it counts as a stop.
TEST(QueueStopWatch, BatchesNearTheLimitAreCutAndAnUnseenPassIsAssumed) {
  QueueStopWatch w(9);  // stops at 10,240 bytes
  // The room up to the limit is divided by the longest frame, so even a batch of longest frames
  // stays within it. 256 is the number asked for.
  EXPECT_EQ(w.ReadAllowance(0, 256), 10240 / kLongestQueueFrame);
  EXPECT_EQ(w.ReadAllowance(10240 - 3 * kLongestQueueFrame, 256), 3u);
  // One byte below the limit there is no room for a whole frame, but one read is still allowed;
  // with none the file could not be drained.
  EXPECT_EQ(w.ReadAllowance(10239, 256), 1u);
  // The minimum of one does not override a caller that asks for none.
  EXPECT_EQ(w.ReadAllowance(10239, 0), 0u);
  QueueStopWatch big(2097152);
  // With a limit of 2 GiB and 1 MiB used, there is room for more than 256 frames, so the number
  // asked for decides.
  EXPECT_EQ(big.ReadAllowance(1 << 20, 256), 256u);
  // Drained in a batch whose frames could not reach the limit: no stop.
  EXPECT_EQ(w.SawBatch(4000, 3, 0), QueueStopWatch::Turn::kNone);
  EXPECT_EQ(w.phase(), QueueStopWatch::Phase::kQueuing);
  // Grown, not drained: only the size counts.
  EXPECT_EQ(w.SawBatch(10000, 1, 10100), QueueStopWatch::Turn::kNone);
  // Drained from 10,000 bytes with one frame taken: it may have passed.
  EXPECT_EQ(w.SawBatch(10000, 1, 0), QueueStopWatch::Turn::kStopped);
  // The stop and the drain are noticed together: the file is already empty, so the watch goes
  // straight to waiting for the next value read.
  EXPECT_EQ(w.phase(), QueueStopWatch::Phase::kDrained);
}

}  // namespace
