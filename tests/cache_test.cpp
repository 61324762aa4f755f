// KrelSubscriptionCache: record bytes per data type group, the read-side
// codes, lazy component objects and their release after a throw, factory
// failures, the stop-queuing rule with its event-log notices, allocation on
// the write path, and the trace lines of failed calls.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "cache/KrelSubscriptionCache.h"
#include "diag/trace.h"
#include "platform/event_log.h"
#include "platform/queue/queue_paths.h"
#include "platform/queue/qv_interfaces.h"
#include "platform/queue/qv_results.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/notice_sink.h"
#include "support/test_env.h"

namespace qv = krel::platform;
using krel::test::Notice;
using krel::test::NoticeSink;
using krel::test::ParseNotice;
using krel::test::ScopedEnv;
using krel::test::ScopedTempDir;

// ---- Counting every allocation of this test program ------------------------

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// The replacements pair malloc with free themselves; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int16_t kDtDouble = -21;
constexpr int16_t kDtTimeStamp = -17;
constexpr int16_t kDtText = -24;
constexpr char kQueueName[] = "CacheSub";

// ---- Value blocks and expected records, written from the formats ----------

struct Bytes {
  std::vector<uint8_t> data;
  explicit Bytes(size_t size) : data(size, 0) {}
  template <typename T>
  Bytes& Put(size_t offset, T value) {
    std::memcpy(data.data() + offset, &value, sizeof value);
    return *this;
  }
};

constexpr _IDANDFT kId = {123456, -77};
constexpr _XUSTS kStamp = {1700000123, 456789};
constexpr _XUSTS kAuxStamp = {-5, 250};
constexpr int16_t kAux = 4321;
constexpr int16_t kQuality = 192;

// The update's value block of each cache type (64-bit text block).
Bytes ValueBlock(int type, const char* text = "hello", int16_t text_length = 5) {
  Bytes block(24);
  switch (type) {
    case 1: block.Put<int16_t>(0, -2).Put(2, kAux).Put(4, kQuality).Put(8, kAuxStamp); break;
    case 2: block.Put<int32_t>(0, -123456).Put(4, kAux).Put(6, kQuality).Put(8, kAuxStamp); break;
    case 3: block.Put<float>(0, 3.25f).Put(4, kAux).Put(6, kQuality).Put(8, kAuxStamp); break;
    case 4: block.Put<double>(0, -0.5).Put(8, kAux).Put(10, kQuality).Put(12, kAuxStamp); break;
    case 5: block.Put(0, _XUSTS{5, 6}); break;
    case 6:
      block.Put<const char*>(0, text).Put(8, text_length).Put(12, kAux).Put(14, kQuality);
      block.Put(16, kAuxStamp);
      break;
  }
  // Bytes the cache must not read carry noise.
  if (type == 1) block.Put<uint16_t>(6, 0xBEEF);
  if (type == 6) block.Put<uint16_t>(10, 0xBEEF);
  return block;
}

// The record each cache type must produce for ValueBlock(type).
std::vector<uint8_t> ExpectedRecord(int type) {
  if (type <= 3) {
    Bytes r(33);
    r.Put<uint8_t>(0, static_cast<uint8_t>(type));
    if (type == 1) r.Put<int16_t>(1, -2);
    if (type == 2) r.Put<int32_t>(1, -123456);
    if (type == 3) r.Put<float>(1, 3.25f);
    r.Put(5, kId.RecordId).Put(9, kId.FieldTag).Put(13, kAux).Put(15, kQuality);
    r.Put(17, kAuxStamp).Put(25, kStamp);
    return r.data;
  }
  if (type == 4 || type == 5) {
    Bytes r(type == 4 ? 41 : 37);
    r.Put<uint8_t>(0, static_cast<uint8_t>(type));
    if (type == 4) {
      r.Put<double>(1, -0.5).Put(17, kAux).Put(19, kQuality).Put(21, kAuxStamp);
    } else {
      r.Put(1, _XUSTS{5, 6}).Put<int16_t>(17, -32768).Put<int16_t>(19, -1);
      r.Put(21, _XUSTS{-1, 0});
    }
    r.Put(9, kId.RecordId).Put(13, kId.FieldTag).Put(29, kStamp);
    return r.data;
  }
  Bytes r(637);
  r.Put<uint8_t>(0, 6).Put(1, kId.RecordId).Put(5, kId.FieldTag).Put(9, kAux).Put(11, kQuality);
  r.Put(13, kAuxStamp).Put(21, kStamp).Put<int32_t>(29, 5);
  std::memcpy(r.data.data() + 33, "hello", 5);
  return r.data;
}

struct Group {
  int cache_type;
  std::vector<int16_t> codes;
  int16_t value_size;
};

const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {1, {-18, -13, -9, -3}, 2},      {2, {-19, -14, -10, -4}, 4},
      {3, {-20, -15, -11, -5}, 4},     {4, {-21, -16, -12, -6}, 8},
      {5, {-17, -8, -7}, 8},           {6, {-24, -23, -22, -2, -1}, 5},
  };
  return groups;
}

// ---- A scripted component --------------------------------------------------

enum class Throw { kNone, kCode, kOther };
constexpr int32_t kThrownCode = static_cast<int32_t>(0x80070020u);

void MaybeThrow(Throw how) {
  if (how == Throw::kCode) throw kThrownCode;
  if (how == Throw::kOther) throw std::runtime_error("component failed");
}

struct Script {
  // Room for every call a test makes, so that recording one never
  // allocates while a test counts allocations.
  Script() { calls.reserve(1 << 17); }
  // objects made and still alive, per kind
  int queues_made = 0, readers_made = 0, writers_made = 0;
  int queues_alive = 0, readers_alive = 0, writers_alive = 0;
  // every call, in order: "writer.Open", "queue.Open", ...
  std::vector<std::string> calls;
  int32_t queue_open_result = 0;
  // writer
  int32_t options_result = 0;
  std::vector<int32_t> option_values;
  int32_t send_result = 0;
  bool send_reports_decimal = true;
  uint64_t send_overflow_bytes = 0;
  Throw send_throw = Throw::kNone;
  std::vector<std::vector<uint8_t>> sent;
  // Sends that asked for more than the overflow file's size
  int sends_asking_for_figures = 0;
  // queue
  int32_t state_ex_result = 0;
  uint64_t state_ex_overflow_bytes = 0;
  int32_t state_value = 3;
  int32_t remove_result = 0;
  Throw remove_throw = Throw::kNone;
  std::vector<int16_t> remove_args;
  std::string paths[3];
  // reader
  struct Delivery {
    int32_t result;
    std::vector<uint8_t> bytes;
    int32_t length;
  };
  std::deque<Delivery> deliveries;
  Throw receive_throw = Throw::kNone;
  int32_t purge_result = 0;
  Throw purge_throw = Throw::kNone;

  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
};

class FakeOptions final : public qv::IQvQueueOptions {
 public:
  explicit FakeOptions(Script* s) : s_(s) {}
  int32_t SetOption(int32_t value) override {
    s_->calls.push_back("options.SetOption");
    s_->option_values.push_back(value);
    return 0;
  }

 private:
  Script* s_;
};

class FakeWriter final : public qv::IQvQueueWriter {
 public:
  explicit FakeWriter(Script* s) : s_(s) { ++s_->writers_alive; }
  ~FakeWriter() override { --s_->writers_alive; }
  int32_t GetOptions(std::unique_ptr<qv::IQvQueueOptions>* options) override {
    s_->calls.push_back("writer.GetOptions");
    if (s_->options_result == 0) *options = std::make_unique<FakeOptions>(s_);
    return s_->options_result;
  }
  int32_t Open(const std::string&, const std::string&, int32_t, int32_t, int32_t) override {
    s_->calls.push_back("writer.Open");
    return 0;
  }
  int32_t Send(const void* record, int32_t length, int32_t* state, int64_t* ring_used,
               int64_t* ring_capacity, int64_t* overflow_unread,
               qv::QvVariant* overflow) override {
    s_->calls.push_back("writer.Send");
    if (state != nullptr || ring_used != nullptr || ring_capacity != nullptr ||
        overflow_unread != nullptr) {
      ++s_->sends_asking_for_figures;
    }
    MaybeThrow(s_->send_throw);
    if (s_->send_result >= 0) {
      const auto* bytes = static_cast<const uint8_t*>(record);
      s_->sent.emplace_back(bytes, bytes + length);
      if (s_->send_reports_decimal) {
        overflow->vt = qv::kVtDecimal;
        overflow->decVal.Lo64 = s_->send_overflow_bytes;
      }
    }
    return s_->send_result;
  }

 private:
  Script* s_;
};

class FakeQueue final : public qv::IQvQueue {
 public:
  explicit FakeQueue(Script* s) : s_(s) { ++s_->queues_alive; }
  ~FakeQueue() override { --s_->queues_alive; }
  int32_t GetFilePath1(std::string* path) override { return Path(0, path); }
  int32_t GetFilePath2(std::string* path) override { return Path(1, path); }
  int32_t GetFilePath3(std::string* path) override { return Path(2, path); }
  int32_t GetState(int32_t*, std::string*, int32_t*, int32_t* state, int32_t*, std::string*,
                   std::string*) override {
    s_->calls.push_back("queue.GetState");
    *state = s_->state_value;
    return 0;
  }
  int32_t Remove(int16_t deleteFiles) override {
    s_->calls.push_back("queue.Remove");
    MaybeThrow(s_->remove_throw);
    s_->remove_args.push_back(deleteFiles);
    return s_->remove_result;
  }
  int32_t Open(const std::string&, const std::string&, int32_t, int32_t, int32_t) override {
    s_->calls.push_back("queue.Open");
    return s_->queue_open_result;
  }
  int32_t GetStateEx(int32_t*, std::string*, int32_t*, int32_t*, int32_t*, std::string*,
                     std::string*, int64_t*, int64_t*, int64_t*, qv::QvVariant* overflow) override {
    s_->calls.push_back("queue.GetStateEx");
    if (s_->state_ex_result >= 0) {
      overflow->vt = qv::kVtDecimal;
      overflow->decVal.Lo64 = s_->state_ex_overflow_bytes;
    }
    return s_->state_ex_result;
  }

 private:
  int32_t Path(int i, std::string* path) {
    s_->calls.push_back("queue.GetFilePath" + std::to_string(i + 1));
    *path = s_->paths[i];
    return 0;
  }
  Script* s_;
};

class FakeReader final : public qv::IQvQueueReader {
 public:
  explicit FakeReader(Script* s) : s_(s) { ++s_->readers_alive; }
  ~FakeReader() override { --s_->readers_alive; }
  int32_t Open(const std::string&, const std::string&, int32_t, int32_t, int32_t) override {
    s_->calls.push_back("reader.Open");
    return 0;
  }
  int32_t Receive(int32_t maxLength, void* buffer, int32_t* length) override {
    s_->calls.push_back("reader.Receive");
    MaybeThrow(s_->receive_throw);
    *length = 0;
    if (s_->deliveries.empty()) return 0;
    // No copy of the delivery: the tests count the reader's allocations.
    const Script::Delivery& d = s_->deliveries.front();
    // An empty delivery has no bytes to point at, and memcpy takes no null.
    const size_t n = std::min(d.bytes.size(), static_cast<size_t>(maxLength));
    if (n != 0) std::memcpy(buffer, d.bytes.data(), n);
    *length = d.length;
    const int32_t result = d.result;
    s_->deliveries.pop_front();
    return result;
  }
  int32_t PurgeAll() override {
    s_->calls.push_back("reader.PurgeAll");
    MaybeThrow(s_->purge_throw);
    return s_->purge_result;
  }

 private:
  Script* s_;
};

class FakeFactory final : public qv::QvObjectFactory {
 public:
  explicit FakeFactory(Script* s) : s_(s) {}
  int32_t CreateQueue(std::unique_ptr<qv::IQvQueue>* object) override {
    ++s_->queues_made;
    *object = std::make_unique<FakeQueue>(s_);
    return 0;
  }
  int32_t CreateReader(std::unique_ptr<qv::IQvQueueReader>* object) override {
    ++s_->readers_made;
    *object = std::make_unique<FakeReader>(s_);
    return 0;
  }
  int32_t CreateWriter(std::unique_ptr<qv::IQvQueueWriter>* object) override {
    ++s_->writers_made;
    *object = std::make_unique<FakeWriter>(s_);
    return 0;
  }

 private:
  Script* s_;
};

// ---- Event-log notices ---------------------------------------------------

std::string StopText(const std::string& name, int limit_kb) {
  return "The overflow file for " + name + " has reached the size limit of " +
         std::to_string(limit_kb) +
         " KB.  No more messages will be queued until the overflow file is empty and deleted";
}

std::string ResumeText(const std::string& name) { return "Queuing is resumed for " + name; }

// ---- Reading ----------------------------------------------------------------

struct ReadOut {
  int32_t record_id = 1111;
  int32_t field_tag = 2222;
  _XUSTS time_stamp = {3333, 4444};
  int16_t cache_type = 55;
  void* value = reinterpret_cast<void*>(0x1);
  int16_t size = 66;
  int16_t quality = 77;
  int16_t aux_word = 88;
  _XUSTS aux_stamp = {9999, 1010};

  bool Untouched(bool except_type = false) const {
    const ReadOut fresh;
    return record_id == fresh.record_id && field_tag == fresh.field_tag &&
           time_stamp.Seconds == fresh.time_stamp.Seconds && value == fresh.value &&
           size == fresh.size && quality == fresh.quality && aux_word == fresh.aux_word &&
           aux_stamp.Seconds == fresh.aux_stamp.Seconds &&
           (except_type || cache_type == fresh.cache_type);
  }
  void Free() {
    if (value == reinterpret_cast<void*>(0x1)) return;
    if (cache_type == 6) {
      ::operator delete[](value);
    } else {
      ::operator delete(value);
    }
    value = reinterpret_cast<void*>(0x1);
  }
};

int32_t Read(KrelSubscriptionCache& cache, ReadOut* out) {
  return static_cast<int32_t>(cache.ReadFromCache(out->record_id, out->field_tag, out->time_stamp,
                                                  out->cache_type, &out->value, out->size,
                                                  out->quality, out->aux_word, out->aux_stamp));
}

int32_t Write(KrelSubscriptionCache& cache, int16_t data_type, const Bytes& block) {
  return static_cast<int32_t>(cache.WrtieToCache(kId, data_type, block.data.data(), kStamp));
}

// The trace logger set up with both levels off, as in an installation
// that does not trace: until a log folder is known every trace call would
// read the registry again, which would blur the allocation counts.
class QuietTrace {
 public:
  QuietTrace()
      : logs_("KREL_LOGS_PATH", dir_.path().c_str()),
        registry_("KREL_REGISTRY_FILE", (dir_.path() + "/no-registry.ini").c_str()) {
    krel::TraceInfo("cache test: trace set up");
  }

 private:
  ScopedTempDir dir_;
  ScopedEnv logs_;
  ScopedEnv registry_;
};

// A cache on the scripted component.
class ScriptedCache : public ::testing::Test {
 protected:
  ScriptedCache() : factory_(&script_) {
    previous_ = qv::SetQvObjectFactory(&factory_);
    cache_.SetupQueue(kQueueName, dir_.path().c_str(), 64 * 1024, 100, 638);
  }
  ~ScriptedCache() override { qv::SetQvObjectFactory(previous_); }

  QuietTrace quiet_;
  ScopedTempDir dir_;
  Script script_;
  FakeFactory factory_;
  qv::QvObjectFactory* previous_ = nullptr;
  KrelSubscriptionCache cache_;
};

// A cache on the real component in a temporary folder.
class FileCache : public ::testing::Test {
 protected:
  FileCache() { cache_.SetupQueue(kQueueName, dir_.path().c_str(), 64 * 1024, 100, 638); }
  QuietTrace quiet_;
  ScopedTempDir dir_;
  KrelSubscriptionCache cache_;
};

}  // namespace

// ---- Record bytes -------------------------------------------------------------

// Every code of every group gives its group's record byte for byte; a row
// catches a code in the wrong group, a field at the wrong offset, the
// fixed type-5 fields, or bytes of the value block that must not be read.
TEST_F(ScriptedCache, EveryCodeOfAGroupGivesItsRecordByteForByte) {
  for (const Group& group : Groups()) {
    for (const int16_t code : group.codes) {
      SCOPED_TRACE("data type " + std::to_string(code));
      script_.sent.clear();
      ASSERT_EQ(Write(cache_, code, ValueBlock(group.cache_type)), 0);
      ASSERT_EQ(script_.sent.size(), 1u);
      EXPECT_EQ(script_.sent[0], ExpectedRecord(group.cache_type));
    }
  }
}

TEST_F(ScriptedCache, EveryOtherCodeIsRefusedAndNothingIsQueued) {
  std::vector<bool> cacheable(65536, false);
  for (const Group& group : Groups()) {
    for (const int16_t code : group.codes) cacheable[static_cast<uint16_t>(code)] = true;
  }
  const Bytes block = ValueBlock(4);
  int refused = 0;
  for (int code = -32768; code <= 32767; ++code) {
    if (cacheable[static_cast<uint16_t>(code)]) continue;
    const int32_t result = Write(cache_, static_cast<int16_t>(code), block);
    if (result != krel::kInvalidDataType) ADD_FAILURE() << "code " << code << " gave " << result;
    ++refused;
  }
  size_t cacheable_codes = 0;
  for (const Group& group : Groups()) cacheable_codes += group.codes.size();
  EXPECT_EQ(cacheable_codes, 24u);
  EXPECT_EQ(refused, 65536 - 24);
  EXPECT_TRUE(script_.sent.empty());
}

TEST_F(ScriptedCache, TextLengthsAtAndPastTheRecordsRoom) {
  const std::string longest(604, 'x');
  const std::string too_long(605, 'y');
  const struct {
    const char* what;
    const char* text;
    int16_t length;
    int32_t expected;
  } cases[] = {
      {"empty text", "", 0, 0},
      {"604 bytes fill the text area", longest.c_str(), 604, 0},
      {"605 bytes do not fit", too_long.c_str(), 605, krel::kCacheDataInvalidSize},
      {"negative length", "abc", -1, krel::kCacheDataInvalidSize},
      {"most negative length", "abc", -32768, krel::kCacheDataInvalidSize},
      {"no text behind a length", nullptr, 5, krel::kE_POINTER},
      {"no text and no length", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script_.sent.clear();
    EXPECT_EQ(Write(cache_, kDtText, ValueBlock(6, c.text, c.length)), c.expected);
    if (c.expected != 0) {
      EXPECT_TRUE(script_.sent.empty());
      continue;
    }
    ASSERT_EQ(script_.sent.size(), 1u);
    const std::vector<uint8_t>& record = script_.sent[0];
    ASSERT_EQ(record.size(), 637u);
    int32_t stored_length;
    std::memcpy(&stored_length, record.data() + 29, 4);
    EXPECT_EQ(stored_length, c.length);
    if (c.length > 0) {
      EXPECT_EQ(std::memcmp(record.data() + 33, c.text, static_cast<size_t>(c.length)), 0);
    }
    for (size_t i = 33 + static_cast<size_t>(c.length); i < 637; ++i) {
      ASSERT_EQ(record[i], 0) << "byte " << i << " carries something";
    }
  }
}

// A long text after a short one: nothing of the earlier record survives in
// the reused buffer.
TEST_F(ScriptedCache, ShortTextAfterLongLeavesNoOldBytes) {
  const std::string longest(604, 'z');
  ASSERT_EQ(Write(cache_, kDtText, ValueBlock(6, longest.c_str(), 604)), 0);
  ASSERT_EQ(Write(cache_, kDtText, ValueBlock(6, "hello", 5)), 0);
  ASSERT_EQ(script_.sent.size(), 2u);
  EXPECT_EQ(script_.sent[1], ExpectedRecord(6));
}

// ---- Reading: outputs and codes --------------------------------------------

TEST_F(FileCache, EveryCacheTypeComesBackWithItsFields) {
  for (const Group& group : Groups()) {
    ASSERT_EQ(Write(cache_, group.codes.back(), ValueBlock(group.cache_type)), 0);
  }
  for (const Group& group : Groups()) {
    SCOPED_TRACE("cache type " + std::to_string(group.cache_type));
    ReadOut out;
    ASSERT_EQ(Read(cache_, &out), 0);
    EXPECT_EQ(out.cache_type, group.cache_type);
    EXPECT_EQ(out.record_id, kId.RecordId);
    EXPECT_EQ(out.field_tag, kId.FieldTag);
    EXPECT_EQ(out.time_stamp.Seconds, kStamp.Seconds);
    EXPECT_EQ(out.time_stamp.Microseconds, kStamp.Microseconds);
    EXPECT_EQ(out.size, group.value_size);
    if (group.cache_type == 5) {
      EXPECT_EQ(out.aux_word, -32768);
      EXPECT_EQ(out.quality, -1);
      EXPECT_EQ(out.aux_stamp.Seconds, -1);
      EXPECT_EQ(out.aux_stamp.Microseconds, 0);
    } else {
      EXPECT_EQ(out.aux_word, kAux);
      EXPECT_EQ(out.quality, kQuality);
      EXPECT_EQ(out.aux_stamp.Seconds, kAuxStamp.Seconds);
      EXPECT_EQ(out.aux_stamp.Microseconds, kAuxStamp.Microseconds);
    }
    const Bytes block = ValueBlock(group.cache_type);
    if (group.cache_type == 6) {
      EXPECT_EQ(std::memcmp(out.value, "hello", 6), 0) << "text and its terminating zero";
    } else {
      EXPECT_EQ(std::memcmp(out.value, block.data.data(), static_cast<size_t>(out.size)), 0);
    }
    out.Free();
  }
  ReadOut empty;
  EXPECT_EQ(Read(cache_, &empty), krel::kNoCachedData);
  EXPECT_TRUE(empty.Untouched());
}

TEST_F(FileCache, EmptyTextComesBackAsAOneByteBuffer) {
  ASSERT_EQ(Write(cache_, -1, ValueBlock(6, nullptr, 0)), 0);
  ReadOut out;
  ASSERT_EQ(Read(cache_, &out), 0);
  EXPECT_EQ(out.cache_type, 6);
  EXPECT_EQ(out.size, 0);
  EXPECT_EQ(static_cast<char*>(out.value)[0], '\0');
  out.Free();
}

// What the reader makes of what the component hands over. Every failure
// leaves the outputs alone (except the type byte for -2031) and allocates
// nothing.
TEST_F(ScriptedCache, ReceivedRecordsThatCannotBeHandedOut) {
  auto record = [](std::initializer_list<std::pair<size_t, int32_t>> puts, size_t size) {
    Bytes b(638);
    for (const auto& [offset, value] : puts) b.Put<int32_t>(offset, value);
    b.data.resize(std::max<size_t>(size, 1));
    return b.data;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t length;
    int32_t expected;
    int16_t type_out;  // 0: the cache type output stays untouched
  } cases[] = {
      {"length 0: empty queue", record({}, 1), 0, krel::kNoCachedData, 0},
      {"negative length", record({{0, 4}}, 41), -5, krel::kCacheDataInvalidSize, 0},
      {"639 bytes", record({{0, 4}}, 638), 639, krel::kCacheDataInvalidSize, 0},
      {"type byte 7", record({{0, 7}}, 41), 41, krel::kUnrecognizedCachedType, 7},
      {"type byte 0", record({{0, 0}}, 41), 41, krel::kUnrecognizedCachedType, 0},
      {"type 4 cut short", record({{0, 4}}, 20), 20, krel::kUnrecognizedCachedType, 4},
      {"type 1 cut short", record({{0, 1}}, 32), 32, krel::kUnrecognizedCachedType, 1},
      {"text length past the bytes received", record({{0, 6}, {29, 10}}, 40), 40,
       krel::kUnrecognizedCachedType, 6},
      {"negative text length", record({{0, 6}, {29, -3}}, 637), 637,
       krel::kUnrecognizedCachedType, 6},
      {"text length past the text area", record({{0, 6}, {29, 605}}, 638), 638,
       krel::kUnrecognizedCachedType, 6},
  };
  ReadOut first;
  ASSERT_EQ(Read(cache_, &first), krel::kNoCachedData);  // makes the reader
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script_.deliveries.push_back({0, c.bytes, c.length});
    ReadOut out;
    const long before = g_allocations.load();
    const int32_t result = Read(cache_, &out);
    const long allocated = g_allocations.load() - before;
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(allocated, 0);
    const bool type_set = c.expected == krel::kUnrecognizedCachedType;
    EXPECT_TRUE(out.Untouched(type_set));
    if (type_set) {
      EXPECT_EQ(out.cache_type, c.type_out);
    }
  }
  // A text that ends exactly at the bytes received is fine.
  script_.deliveries.push_back({0, record({{0, 6}, {29, 7}}, 40), 40});
  ReadOut out;
  ASSERT_EQ(Read(cache_, &out), 0);
  EXPECT_EQ(out.size, 7);
  out.Free();
}

TEST_F(ScriptedCache, FailedReceiveIsReturnedAndTheQueueStateLookedUpOnce) {
  const int32_t failure = static_cast<int32_t>(0x80070570u);
  script_.deliveries.push_back({failure, {}, 0});
  script_.deliveries.push_back({failure, {}, 0});
  ReadOut out;
  EXPECT_EQ(Read(cache_, &out), failure);
  EXPECT_TRUE(out.Untouched());
  EXPECT_EQ(Read(cache_, &out), failure);
  // The queue object is made and opened for the first failure only; its
  // state is looked up for both.
  EXPECT_EQ(script_.queues_made, 1);
  EXPECT_EQ(script_.Count("queue.Open"), 1);
  EXPECT_EQ(script_.Count("queue.GetState"), 2);
  EXPECT_EQ(script_.readers_made, 1);
}

// ---- Component objects: lazy, kept, released after a throw -----------------

TEST_F(ScriptedCache, WriterAndQueueAreMadeOnceOpenedOnceAndGivenTheWriteBackInterval) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Write(cache_, kDtDouble, ValueBlock(4)), 0);
  EXPECT_EQ(script_.writers_made, 1);
  EXPECT_EQ(script_.queues_made, 1);
  EXPECT_EQ(script_.readers_made, 0);
  const std::vector<std::string> first_calls(script_.calls.begin(), script_.calls.begin() + 5);
  const std::vector<std::string> expected = {"writer.Open", "writer.GetOptions",
                                             "options.SetOption", "queue.Open", "writer.Send"};
  EXPECT_EQ(first_calls, expected);
  EXPECT_EQ(script_.option_values, std::vector<int32_t>{300000});
  EXPECT_EQ(script_.Count("writer.Send"), 10);
  // The stop rule needs the overflow file's size and nothing else; asking
  // for the ring's use would have the component read the reader's side of
  // the queue on every value.
  EXPECT_EQ(script_.sends_asking_for_figures, 0);
}

TEST_F(ScriptedCache, AThrowReleasesTheObjectItCameFromAndTheNextCallMakesANewOne) {
  const struct {
    const char* what;
    Throw how;
    int32_t expected;
  } throws[] = {{"thrown result code", Throw::kCode, kThrownCode},
                {"other exception", Throw::kOther, krel::kE_UNEXPECTED}};
  for (const auto& t : throws) {
    SCOPED_TRACE(t.what);
    Script script;
    FakeFactory factory(&script);
    qv::SetQvObjectFactory(&factory);
    {
      KrelSubscriptionCache cache;
      cache.SetupQueue(kQueueName, dir_.path().c_str(), 4096, 100, 638);
      // Writing: the writer goes, the queue object stays.
      script.send_throw = t.how;
      EXPECT_EQ(Write(cache, kDtDouble, ValueBlock(4)), t.expected);
      EXPECT_EQ(script.writers_alive, 0);
      EXPECT_EQ(script.queues_alive, 1);
      script.send_throw = Throw::kNone;
      EXPECT_EQ(Write(cache, kDtDouble, ValueBlock(4)), 0);
      EXPECT_EQ(script.writers_made, 2);
      EXPECT_EQ(script.Count("writer.Open"), 2);
      EXPECT_EQ(script.queues_made, 1);
      // Reading: the reader goes; the next read makes and opens another.
      script.receive_throw = t.how;
      ReadOut out;
      EXPECT_EQ(Read(cache, &out), t.expected);
      EXPECT_TRUE(out.Untouched());
      EXPECT_EQ(script.readers_alive, 0);
      script.receive_throw = Throw::kNone;
      EXPECT_EQ(Read(cache, &out), krel::kNoCachedData);
      EXPECT_EQ(script.readers_made, 2);
      EXPECT_EQ(script.Count("reader.Open"), 2);
      // Purging and removing: E_UNEXPECTED whatever was thrown.
      script.purge_throw = t.how;
      EXPECT_EQ(cache.PurgeAllItems(), krel::kE_UNEXPECTED);
      EXPECT_EQ(script.readers_alive, 0);
      script.remove_throw = t.how;
      EXPECT_EQ(cache.RemoveQueue(false), krel::kE_UNEXPECTED);
      EXPECT_EQ(script.queues_alive, 0);
      script.purge_throw = Throw::kNone;
      script.remove_throw = Throw::kNone;
      EXPECT_EQ(cache.PurgeAllItems(), 0);
      EXPECT_EQ(cache.RemoveQueue(false), 0);
      EXPECT_EQ(script.readers_made, 3);
      EXPECT_EQ(script.queues_made, 2);
    }
    // The destructor releases what the object still held.
    EXPECT_EQ(script.readers_alive + script.writers_alive + script.queues_alive, 0);
    qv::SetQvObjectFactory(&factory_);
  }
}

// Creation failures, per kind, through the factory's failure switch: the
// code comes back, nothing is queued, and once creation works again the
// next call goes through.
TEST_F(FileCache, FactoryFailuresAreReturnedAndRetriedOnTheNextCall) {
  constexpr int32_t kFailure = static_cast<int32_t>(0x80040154u);
  struct Case {
    const char* what;
    qv::QvObjectKind kind;
  };
  const Case cases[] = {{"writer", qv::QvObjectKind::kWriter},
                        {"queue object", qv::QvObjectKind::kQueue},
                        {"reader", qv::QvObjectKind::kReader}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    KrelSubscriptionCache cache;
    cache.SetupQueue(kQueueName, dir.path().c_str(), 4096, 100, 638);
    qv::SetQvCreateFailure(c.kind, kFailure);
    const int32_t write = Write(cache, kDtDouble, ValueBlock(4));
    ReadOut out;
    const int32_t read = Read(cache, &out);
    const int32_t purge = cache.PurgeAllItems();
    const int32_t remove = cache.RemoveQueue(false);
    qv::SetQvCreateFailure(c.kind, 0);
    const bool writes = c.kind != qv::QvObjectKind::kReader;
    const bool reads = c.kind == qv::QvObjectKind::kReader;
    EXPECT_EQ(write, writes ? kFailure : 0);
    EXPECT_EQ(read, reads ? kFailure : (writes ? krel::kNoCachedData : 0));
    EXPECT_EQ(purge, reads ? kFailure : 0);
    EXPECT_EQ(remove, c.kind == qv::QvObjectKind::kQueue ? kFailure : 0);
    // Working again: a write is queued and read back.
    ASSERT_EQ(Write(cache, kDtDouble, ValueBlock(4)), 0);
    ASSERT_EQ(Read(cache, &out), 0);
    EXPECT_EQ(out.cache_type, 4);
    out.Free();
    EXPECT_EQ(Read(cache, &out), krel::kNoCachedData);
  }
}

// A folder that cannot be made: the write says why, every time.
TEST_F(FileCache, UnusableFolderGivesTheSystemsReasonOnEveryWrite) {
  const std::string file = dir_.path() + "/not-a-folder";
  std::ofstream(file) << "x";
  KrelSubscriptionCache cache;
  cache.SetupQueue(kQueueName, (file + "/cache").c_str(), 4096, 100, 638);
  const int32_t path_not_found = qv::HresultFromWin32(qv::kErrorPathNotFound);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Write(cache, kDtDouble, ValueBlock(4)), path_not_found);
  ReadOut out;
  EXPECT_EQ(Read(cache, &out), path_not_found);
}

TEST_F(FileCache, CloseRemovesTheFilesAndTheObjectStaysUsable) {
  ASSERT_EQ(Write(cache_, kDtDouble, ValueBlock(4)), 0);
  qv::QueueFilePaths paths;
  ASSERT_EQ(qv::MakeQueueFilePaths(dir_.path(), kQueueName, &paths), 0);
  struct stat st;
  for (const std::string& path : {paths.primary, paths.overflow, paths.control}) {
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  }
  cache_.Close();
  for (const std::string& path : {paths.primary, paths.overflow, paths.control}) {
    EXPECT_NE(::stat(path.c_str(), &st), 0) << path << " is still there";
  }
  // Nothing was kept: the next write makes a fresh queue.
  ASSERT_EQ(Write(cache_, kDtTimeStamp, ValueBlock(5)), 0);
  ReadOut out;
  ASSERT_EQ(Read(cache_, &out), 0);
  EXPECT_EQ(out.cache_type, 5);
  out.Free();
}

// The subscriber's side removes the queue with its files while the
// server's cache object has them open: the server's next write must go to
// fresh files (not to the deleted ones, and not fail), and a reader made
// afterwards sees that value and none of the old ones.
TEST_F(FileCache, AWriteAfterTheFilesWereRemovedGoesToFreshFiles) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(cache_, kDtDouble, ValueBlock(4)), 0);
  qv::QueueFilePaths paths;
  ASSERT_EQ(qv::MakeQueueFilePaths(dir_.path(), kQueueName, &paths), 0);
  struct stat st;
  {
    KrelSubscriptionCache subscriber;
    subscriber.SetupQueue(kQueueName, dir_.path().c_str(), 64 * 1024, 100, 638);
    ReadOut out;
    ASSERT_EQ(Read(subscriber, &out), 0);  // the reader has the files open too
    out.Free();
    ASSERT_EQ(subscriber.RemoveQueue(true), 0);
    for (const std::string& path : {paths.primary, paths.overflow, paths.control}) {
      EXPECT_NE(::stat(path.c_str(), &st), 0) << path << " is still there";
    }
    // Its own reader learns of it too, and reads the fresh queue: empty.
    EXPECT_EQ(Read(subscriber, &out), krel::kNoCachedData);
  }
  ASSERT_EQ(Write(cache_, kDtTimeStamp, ValueBlock(5)), 0);
  for (const std::string& path : {paths.primary, paths.overflow, paths.control}) {
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << " was not made again";
  }
  KrelSubscriptionCache later;
  later.SetupQueue(kQueueName, dir_.path().c_str(), 64 * 1024, 100, 638);
  ReadOut out;
  ASSERT_EQ(Read(later, &out), 0);
  EXPECT_EQ(out.cache_type, 5);
  out.Free();
  EXPECT_EQ(Read(later, &out), krel::kNoCachedData);
}

// The component deletes the files itself, under its lock and only while
// the names still hold them; the cache must not delete by path afterwards,
// which could take a queue made afresh in between.
TEST_F(ScriptedCache, RemoveQueuePassesTheFlagAndLeavesTheDeletingToTheComponent) {
  for (int i = 0; i < 3; ++i) {
    script_.paths[i] = dir_.path() + "/file" + std::to_string(i);
    std::ofstream(script_.paths[i]) << "x";
  }
  struct stat st;
  EXPECT_EQ(cache_.RemoveQueue(false), 0);
  EXPECT_EQ(script_.remove_args, std::vector<int16_t>{qv::kVariantFalse});
  cache_.Close();
  EXPECT_EQ(script_.remove_args, (std::vector<int16_t>{qv::kVariantFalse, qv::kVariantTrue}));
  for (const auto& path : script_.paths) EXPECT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(script_.Count("queue.GetFilePath1") + script_.Count("queue.GetFilePath2") +
                script_.Count("queue.GetFilePath3"),
            0);
  EXPECT_EQ(script_.queues_alive + script_.readers_alive + script_.writers_alive, 0);
}

// ---- Stopping and resuming ---------------------------------------------------

TEST_F(ScriptedCache, StopsPastTheLimitDropsWhileStoppedAndResumesOnceDrained) {
  NoticeSink sink(dir_.path());
  ASSERT_TRUE(sink.bound());
  const Bytes value = ValueBlock(4);
  // At the limit (100 KB exactly): still queuing.
  script_.send_overflow_bytes = 100 * 1024;
  EXPECT_EQ(Write(cache_, kDtDouble, value), 0);
  EXPECT_FALSE(cache_.IsQueuingStopped());
  EXPECT_TRUE(sink.Take().empty());
  // Past it: this record was sent, queuing stops, one notice.
  script_.send_overflow_bytes = 101 * 1024;
  EXPECT_EQ(Write(cache_, kDtDouble, value), 0);
  EXPECT_TRUE(cache_.IsQueuingStopped());
  EXPECT_EQ(script_.sent.size(), 2u);
  const std::vector<std::string> stop = sink.Take();
  ASSERT_EQ(stop.size(), 1u);
  const Notice notice = ParseNotice(stop[0]);
  EXPECT_EQ(notice.priority_version, "<14>1");
  EXPECT_EQ(notice.app, "Krelium");
  EXPECT_EQ(notice.procid, std::to_string(::getpid()));
  EXPECT_EQ(notice.msgid, "8448");
  EXPECT_EQ(notice.data, "-");
  EXPECT_EQ(notice.text, StopText(kQueueName, 100));
  // Stopped: updates are dropped without an error while the overflow file
  // holds 1024 bytes or more; a failing state call is returned.
  script_.state_ex_overflow_bytes = 1024;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Write(cache_, kDtDouble, value), 0);
  script_.state_ex_result = krel::kE_FAIL;
  EXPECT_EQ(Write(cache_, kDtDouble, value), krel::kE_FAIL);
  script_.state_ex_result = 0;
  EXPECT_EQ(script_.sent.size(), 2u);
  EXPECT_TRUE(cache_.IsQueuingStopped());
  EXPECT_TRUE(sink.Take().empty());
  // Drained below 1024 bytes: the resume notice, and that update is
  // dropped too; the next one is sent.
  script_.state_ex_overflow_bytes = 1023;
  script_.send_overflow_bytes = 0;
  EXPECT_EQ(Write(cache_, kDtDouble, value), 0);
  EXPECT_FALSE(cache_.IsQueuingStopped());
  EXPECT_EQ(script_.sent.size(), 2u);
  const std::vector<std::string> resume = sink.Take();
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(ParseNotice(resume[0]).text, ResumeText(kQueueName));
  EXPECT_EQ(Write(cache_, kDtDouble, value), 0);
  EXPECT_EQ(script_.sent.size(), 3u);
  EXPECT_EQ(script_.Count("queue.GetStateEx"), 5);
}

TEST_F(ScriptedCache, PurgeAndRemoveEndAStopSilently) {
  NoticeSink sink(dir_.path());
  const struct {
    const char* what;
    bool purge;
  } cases[] = {{"purge", true}, {"remove", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script_.send_overflow_bytes = 200 * 1024;
    ASSERT_EQ(Write(cache_, kDtDouble, ValueBlock(4)), 0);
    ASSERT_TRUE(cache_.IsQueuingStopped());
    sink.Take();
    EXPECT_EQ(c.purge ? cache_.PurgeAllItems() : cache_.RemoveQueue(false), 0);
    EXPECT_FALSE(cache_.IsQueuingStopped());
    EXPECT_TRUE(sink.Take().empty());
  }
}

TEST_F(ScriptedCache, NoticesShowNamesUpTo127BytesAndNothingLonger) {
  NoticeSink sink(dir_.path());
  const struct {
    size_t length;
    bool shown;
  } cases[] = {{31, true}, {127, true}, {128, false}, {300, false}};
  for (const auto& c : cases) {
    const std::string name(c.length, 'n');
    KrelSubscriptionCache cache;
    cache.SetupQueue(name.c_str(), dir_.path().c_str(), 4096, 7, 638);
    cache.ReportOverflow(1);
    cache.ReportOverflow(0);
    const std::vector<std::string> got = sink.Take();
    ASSERT_EQ(got.size(), 2u) << c.length;
    const std::string shown = c.shown ? name : "";
    EXPECT_EQ(ParseNotice(got[0]).text, StopText(shown, 7)) << c.length;
    EXPECT_EQ(ParseNotice(got[1]).text, ResumeText(shown)) << c.length;
  }
}

TEST_F(ScriptedCache, WithoutASystemLogTheNoticeIsLostAndQueuingStillStops) {
  ScopedEnv nowhere(qv::kEventLogSocketVariable, (dir_.path() + "/no-such.sock").c_str());
  script_.send_overflow_bytes = 500 * 1024;
  EXPECT_EQ(Write(cache_, kDtDouble, ValueBlock(4)), 0);
  EXPECT_TRUE(cache_.IsQueuingStopped());
  script_.state_ex_overflow_bytes = 0;
  EXPECT_EQ(Write(cache_, kDtDouble, ValueBlock(4)), 0);
  EXPECT_FALSE(cache_.IsQueuingStopped());
}

// The whole rule on the real component: a small ring spills into the
// overflow file, queuing stops past 1 KB of it, the reader drains it, the
// next write resumes (and is dropped), the one after is queued.
TEST(FileCacheStop, StopAndResumeWithTheRealQueue) {
  ScopedTempDir dir;
  NoticeSink sink(dir.path());
  KrelSubscriptionCache writer;
  writer.SetupQueue(kQueueName, dir.path().c_str(), 512, 1, 638);
  KrelSubscriptionCache reader;
  reader.SetupQueue(kQueueName, dir.path().c_str(), 512, 1, 638);
  const Bytes value = ValueBlock(4);
  int sent = 0;
  while (!writer.IsQueuingStopped()) {
    ASSERT_EQ(Write(writer, kDtDouble, value), 0);
    ++sent;
    ASSERT_LT(sent, 1000) << "queuing never stopped";
  }
  // 512 bytes of ring hold 10 frames of 49 bytes; the overflow file must
  // pass 2047 bytes (more than 1 KB in whole kilobytes): 42 more frames.
  EXPECT_EQ(sent, 10 + 42);
  ASSERT_EQ(sink.Take().size(), 1u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Write(writer, kDtDouble, value), 0);  // dropped
  ReadOut out;
  int read = 0;
  while (Read(reader, &out) == 0) {
    out.Free();
    ++read;
  }
  EXPECT_EQ(read, sent);
  EXPECT_EQ(Write(writer, kDtDouble, value), 0);  // resumes, dropped
  EXPECT_FALSE(writer.IsQueuingStopped());
  const std::vector<std::string> resume = sink.Take();
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(ParseNotice(resume[0]).text, ResumeText(kQueueName));
  EXPECT_EQ(Read(reader, &out), krel::kNoCachedData);
  EXPECT_EQ(Write(writer, kDtDouble, value), 0);  // queued
  ASSERT_EQ(Read(reader, &out), 0);
  out.Free();
  writer.Close();
}

// ---- Allocation ---------------------------------------------------------------

TEST_F(FileCache, QueuingAValueAllocatesNothingAndReadingOneAllocatesItsBuffer) {
  NoticeSink sink(dir_.path());
  const Bytes number = ValueBlock(4);
  const Bytes text = ValueBlock(6);
  cache_.SetupQueue(kQueueName, dir_.path().c_str(), 64 * 1024, 0x200000, 638);
  ASSERT_EQ(Write(cache_, kDtDouble, number), 0);  // makes the component objects
  long before = g_allocations.load();
  int failures = 0;
  // Ring first, then the overflow file: 1000 values of ~350 KB.
  for (int i = 0; i < 500; ++i) {
    failures += Write(cache_, kDtDouble, number) != 0;
    failures += Write(cache_, kDtText, text) != 0;
  }
  const long queued = g_allocations.load() - before;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(queued, 0) << "allocations for 1000 queued values";
  // Stopped, the dropped values cost no allocation either.
  cache_.SetupQueue(kQueueName, dir_.path().c_str(), 64 * 1024, 1, 638);
  ASSERT_EQ(Write(cache_, kDtDouble, number), 0);
  ASSERT_TRUE(cache_.IsQueuingStopped());
  before = g_allocations.load();
  for (int i = 0; i < 100; ++i) failures += Write(cache_, kDtDouble, number) != 0;
  const long dropped = g_allocations.load() - before;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(dropped, 0) << "allocations for 100 dropped values";
  ReadOut out;
  ASSERT_EQ(Read(cache_, &out), 0);  // makes the reader
  out.Free();
  const long before_read = g_allocations.load();
  ASSERT_EQ(Read(cache_, &out), 0);
  const long one_read = g_allocations.load() - before_read;
  out.Free();
  EXPECT_EQ(one_read, 1) << "a read allocates the value buffer and nothing else";
}

// ---- Trace lines ----------------------------------------------------------

namespace {

// Fails a write of each kind and a read, with the trace switched on; run
// in a child so that its logger starts with this test's registry.
KREL_CHILD_MAIN(cache_trace_child) {
  if (args.size() != 1) return 2;
  KrelSubscriptionCache cache;
  cache.SetupQueue(kQueueName, args[0].c_str(), 4096, 100, 638);
  Write(cache, 0, ValueBlock(4));
  Write(cache, kDtText, ValueBlock(6, "abc", 605));
  ReadOut out;
  Read(cache, &out);
  Script script;
  FakeFactory factory(&script);
  qv::SetQvObjectFactory(&factory);
  script.deliveries.push_back({krel::kE_FAIL, {}, 0});
  script.state_value = 42;
  KrelSubscriptionCache failing;
  failing.SetupQueue(kQueueName, args[0].c_str(), 4096, 100, 638);
  Read(failing, &out);
  qv::SetQvObjectFactory(nullptr);
  return 0;
}

}  // namespace

TEST(CacheTrace, FailedCallsWriteTheirErrorLines) {
  ScopedTempDir dir;
  krel::test::ChildTrace trace(/*information=*/true);
  krel::test::ChildProcess child("cache_trace_child", {dir.path() + "/queues"});
  ASSERT_EQ(child.Wait(), 0);
  const std::string all = trace.LogOf(child.pid());
  const char* expected[] = {
      "Entering KrelSubscriptionCache::WrtieToCache: S_OK",
      "KrelSubscriptionCache::WrtieToCache - : Invalid talven data type",
      "KrelSubscriptionCache::WrtieToCache - : Cache data has invalid size",
      "Leaving KrelSubscriptionCache::WrtieToCache: S_OK",
      "Entering KrelSubscriptionCache::ReadFromCache: S_OK",
      "KrelSubscriptionCache::ReadFromCache - : No cached data available",
      "KrelSubscriptionCache::ReadFromCache - Queue State -: 42",
      "KrelSubscriptionCache::ReadFromCache - : E_FAIL",
      "Levaing KrelSubscriptionCache::ReadFromCache: S_OK",
  };
  for (const char* line : expected) {
    EXPECT_NE(all.find(line), std::string::npos) << "missing: " << line << "\nlog:\n" << all;
  }
}

namespace {

// The update walk reads a value's quality word for seven codes only, at
// the offsets of their value blocks (a text block's after its 8-byte
// pointer); every other code, cacheable or not, counts as quality -1.
TEST(MaskQualityWord, ReadsTheWordOfItsCodesAndMinusOneForAllOthers) {
  uint8_t block[24];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(0x10 + i);
  auto word_at = [&](size_t offset) {
    int16_t word;
    std::memcpy(&word, block + offset, sizeof word);
    return word;
  };
  struct Case {
    int16_t data_type;
    int16_t expected;
  };
  const Case cases[] = {
      {-18, word_at(4)},  {-19, word_at(6)}, {-20, word_at(6)}, {-21, word_at(10)},
      {-24, word_at(14)}, {-2, word_at(14)}, {-1, word_at(14)},
      // Cacheable codes outside the subset, and codes that are not.
      {-13, -1},          {-14, -1},         {-16, -1},         {-17, -1},
      {-23, -1},          {0, -1},           {5, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(krel::MaskQualityWord(block, c.data_type), c.expected) << c.data_type;
  }
  EXPECT_EQ(krel::MaskQualityWord(nullptr, -19), -1);
}

}  // namespace
