// Caching subscriptions end to end: the server's update walk queues each
// value, the subscriber reads them in order through X_GetCachedValue and
// gives the buffers back with X_FreeDataBuffer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "api/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "platform/queue/queue_objects.h"
#include "platform/queue/qv_interfaces.h"
#include "support/child_process.h"
#include "support/subscription_fixture.h"

namespace krel {
namespace {

using test::ChildProcess;
using test::SubscribeTo;

// A 32-bit integer value block (data type -19): value, AuxWord, quality,
// AuxStamp.
struct LongValue {
  int32_t value;
  int16_t aux_word;
  int16_t quality;
  _XUSTS aux_stamp;
};
static_assert(sizeof(LongValue) == 16);

// The text block of this 64-bit build.
struct TextValue {
  const char* text;
  int16_t length;
  int16_t unused;
  int16_t aux_word;
  int16_t quality;
  _XUSTS aux_stamp;
};
static_assert(sizeof(TextValue) == 24);

void SendLong(int32_t record, int32_t field, int32_t value, int16_t quality = 0) {
  LongValue block{value, 7, quality, _XUSTS{11, 12}};
  ASSERT_EQ(X_ProcessSubscriptionData(_IDANDFT{record, field}, -19, &block,
                                      _XUSTS{1700000000, value}),
            0);
}

// One value read back.
struct Read {
  int32_t result = 0;
  int32_t record = 0, field = 0;
  _XUSTS stamp{};
  int16_t type = 0, size = 0, aux_word = 0, quality = 0;
  _XUSTS aux_stamp{};
  std::string bytes;
};

Read ReadOne(int32_t handle) {
  Read r;
  void* value = nullptr;
  r.result = X_GetCachedValue(handle, &r.record, &r.field, &r.stamp, &r.type, &value, &r.size,
                              nullptr, &r.aux_word, &r.quality, &r.aux_stamp);
  if (r.result == 0) {
    const size_t n = r.type == 6 ? static_cast<size_t>(r.size) + 1 : static_cast<size_t>(r.size);
    r.bytes.assign(static_cast<const char*>(value), n);
    EXPECT_EQ(X_FreeDataBuffer(handle, value), 0);
  }
  return r;
}

int32_t ValueOf(const Read& r) {
  int32_t v = 0;
  std::memcpy(&v, r.bytes.data(), sizeof v);
  return v;
}

class CacheApi : public test::ServerFixture {};

TEST_F(CacheApi, EveryValueComesBackInOrderWithItsFields) {
  const int32_t h = SubscribeTo("cacher", {{1, 1}, {2, 5}}, {}, 0, 1);
  ASSERT_GT(h, 0);
  SendLong(1, 1, 100);
  SendLong(2, 5, 200);
  SendLong(1, 1, 101);  // the mark coalesces; the queue keeps both values
  SendLong(3, 3, 999);  // nobody holds it
  const Read first = ReadOne(h);
  ASSERT_EQ(first.result, 0);
  EXPECT_EQ(first.record, 1);
  EXPECT_EQ(first.field, 1);
  EXPECT_EQ(first.type, 2);
  EXPECT_EQ(first.size, 4);
  EXPECT_EQ(ValueOf(first), 100);
  EXPECT_EQ(first.aux_word, 7);
  EXPECT_EQ(first.quality, 0);
  EXPECT_EQ(first.aux_stamp.Seconds, 11);
  EXPECT_EQ(first.aux_stamp.Microseconds, 12);
  EXPECT_EQ(first.stamp.Seconds, 1700000000);
  EXPECT_EQ(first.stamp.Microseconds, 100);
  const Read second = ReadOne(h);
  EXPECT_EQ(second.record, 2);
  EXPECT_EQ(ValueOf(second), 200);
  EXPECT_EQ(ValueOf(ReadOne(h)), 101);
  EXPECT_EQ(ReadOne(h).result, kNoCachedData);
}

TEST_F(CacheApi, ValuesFailingTheMaskAreNotQueued) {
  const int32_t h = SubscribeTo("masked", {{4, 4}}, {1}, 0, 1);  // quality 0 only
  SendLong(4, 4, 1, 0);
  SendLong(4, 4, 2, 1);
  SendLong(4, 4, 3, 0);
  EXPECT_EQ(ValueOf(ReadOne(h)), 1);
  EXPECT_EQ(ValueOf(ReadOne(h)), 3);
  EXPECT_EQ(ReadOne(h).result, kNoCachedData);
}

TEST_F(CacheApi, TextValueAndTheSpareBuffer) {
  const int32_t h = SubscribeTo("texts", {{8, 1}}, {}, 0, 1);
  TextValue block{"abc", 3, 0, 5, 2, _XUSTS{3, 4}};
  ASSERT_EQ(X_ProcessSubscriptionData(_IDANDFT{8, 1}, -24, &block, _XUSTS{9, 9}), 0);
  int32_t record = 0, field = 0;
  _XUSTS stamp{}, aux_stamp{};
  int16_t type = 0, size = 0, aux_word = 0, quality = 0;
  void* value = nullptr;
  void* spare = nullptr;
  ASSERT_EQ(X_GetCachedValue(h, &record, &field, &stamp, &type, &value, &size, &spare,
                             &aux_word, &quality, &aux_stamp),
            0);
  EXPECT_EQ(type, 6);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(std::memcmp(value, "abc", 4), 0);  // with its zero
  EXPECT_EQ(quality, 2);
  EXPECT_EQ(aux_word, 5);
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(X_FreeDataBuffer(h, value), 0);
  EXPECT_EQ(X_FreeDataBuffer(h, value), kInvalidCacheBuffer);
  EXPECT_EQ(X_FreeDataBuffer(h, spare), 0);
}

TEST_F(CacheApi, OverlongTextIsRefusedButTheChangeStillMarks) {
  const int32_t h = SubscribeTo("overlong", {{9, 1}}, {}, 0, 1);
  const std::string text(605, 't');
  TextValue block{text.c_str(), 605, 0, 0, 0, _XUSTS{0, 0}};
  ASSERT_EQ(X_ProcessSubscriptionData(_IDANDFT{9, 1}, -24, &block, _XUSTS{1, 0}), 0);
  EXPECT_EQ(ReadOne(h).result, kNoCachedData);
  EXPECT_EQ(test::Changed(h), (std::vector<test::Pair>{{9, 1}}));
  // A negative length is refused the same way.
  block.length = -1;
  ASSERT_EQ(X_ProcessSubscriptionData(_IDANDFT{9, 1}, -24, &block, _XUSTS{1, 0}), 0);
  EXPECT_EQ(ReadOne(h).result, kNoCachedData);
  EXPECT_EQ(test::Changed(h).size(), 1u);
}

TEST_F(CacheApi, SubscriptionWithoutCacheAndEmptyQueue) {
  const int32_t plain = SubscribeTo("plain", {{1, 1}});
  const double before = test::LastReadTimeOf(plain);
  EXPECT_EQ(ReadOne(plain).result, kCacheNotEnabled);
  EXPECT_GE(test::LastReadTimeOf(plain), before);

  const int32_t cacher = SubscribeTo("empty", {{1, 1}}, {}, 0, 1);
  void* spare = reinterpret_cast<void*>(0x1);
  int32_t record = 0, field = 0;
  _XUSTS stamp{}, aux_stamp{};
  int16_t type = 0, size = 0, aux_word = 0, quality = 0;
  void* value = nullptr;
  EXPECT_EQ(X_GetCachedValue(cacher, &record, &field, &stamp, &type, &value, &size, &spare,
                             &aux_word, &quality, &aux_stamp),
            kNoCachedData);
  EXPECT_EQ(spare, reinterpret_cast<void*>(0x1));  // untouched on failure
  EXPECT_EQ(X_GetCachedValue(cacher, nullptr, &field, &stamp, &type, &value, &size, nullptr,
                             &aux_word, &quality, &aux_stamp),
            kE_POINTER);
}

// LastReadTime is what the server's sweep measures a subscriber's silence
// by: the claim stamps it, collecting and reading the cache refresh it
// (whatever they find), and waiting never does, so a subscriber that only
// waits is swept in the end.
TEST_F(CacheApi, LastReadTimeIsStampedByClaimCollectAndCachedReadButNotByWaiting) {
  const double before_claim = GetCurrentDateTime();
  const int32_t plain = SubscribeTo("plain-reader", {{1, 1}});
  const int32_t cacher = SubscribeTo("cache-reader", {{2, 2}}, {}, 0, 1);
  const double after_claim = GetCurrentDateTime();
  ASSERT_GT(plain, 0);
  ASSERT_GT(cacher, 0);
  for (int32_t h : {plain, cacher}) {
    EXPECT_GE(test::LastReadTimeOf(h), before_claim) << "handle " << h;
    EXPECT_LE(test::LastReadTimeOf(h), after_claim) << "handle " << h;
  }

  struct Case {
    const char* what;
    int32_t handle;
    void (*prepare)();
    int32_t (*act)(int32_t handle);
    int32_t result;
    bool refreshes;
  };
  auto nothing = [] {};
  auto change_plain = [] {
    test::ReportChange(1, 1);
    X_WakeUpSubscribers();
  };
  auto queue_value = [] { SendLong(2, 2, 7); };
  auto collect = [](int32_t h) {
    _IDANDFT* pairs = nullptr;
    int16_t* codes = nullptr;
    int32_t count = 0;
    const int32_t result = X_GetChangedFields(h, &pairs, &count, &codes);
    if (result == 0 && count > 0) {
      X_FreeDataBuffer(h, pairs);
      X_FreeDataBuffer(h, codes);
    }
    return result;
  };
  auto read = [](int32_t h) { return ReadOne(h).result; };
  auto poll = [](int32_t h) { return X_WaitForUpdate(h, 0); };
  auto wait_briefly = [](int32_t h) { return X_WaitForUpdate(h, 5); };
  auto wait_long = [](int32_t h) { return X_WaitForUpdate(h, 10000); };
  const Case cases[] = {
      {"collect with nothing pending", plain, nothing, collect, 0, true},
      {"collect of a change", plain, change_plain, collect, 0, true},
      {"cached read of a value", cacher, queue_value, read, 0, true},
      {"cached read of an empty queue", cacher, nothing, read, kNoCachedData, true},
      {"cached read without a cache", plain, nothing, read, kCacheNotEnabled, true},
      {"wait that times out at once", plain, nothing, poll, kNoUpdateWithinTimeout, false},
      {"wait that times out later", plain, nothing, wait_briefly, kNoUpdateWithinTimeout, false},
      {"wait that is signalled", plain, change_plain, wait_long, 0, false},
      {"wait that finds the signal set", plain, change_plain, poll, 0, false},
  };
  // A stamp from long ago, which only a refresh replaces.
  constexpr double kOldStamp = 1.5;
  for (const Case& c : cases) {
    c.prepare();
    test::SetLastReadTime(c.handle, kOldStamp);
    const double before = GetCurrentDateTime();
    EXPECT_EQ(c.act(c.handle), c.result) << c.what;
    const double after = GetCurrentDateTime();
    const double stamp = test::LastReadTimeOf(c.handle);
    if (c.refreshes) {
      EXPECT_GE(stamp, before) << c.what;
      EXPECT_LE(stamp, after) << c.what;
    } else {
      EXPECT_EQ(stamp, kOldStamp) << c.what << " refreshed it";
    }
    // Leave nothing pending for the next case.
    for (int32_t h : {plain, cacher}) {
      test::Changed(h);
      X_WaitForUpdate(h, 0);
    }
    while (ReadOne(cacher).result == 0) {
    }
  }
}

TEST_F(CacheApi, OnlyCacheArgumentOneTurnsTheCacheOn) {
  struct Case {
    int32_t cache;
    bool on;
  };
  const Case cases[] = {{0, false}, {1, true}, {2, false}, {-1, false}, {3, false}};
  for (const Case& c : cases) {
    const std::string name = "cache-arg" + std::to_string(c.cache);
    const int32_t h = SubscribeTo(name.c_str(), {{1, 1}}, {}, 0, c.cache);
    ASSERT_GT(h, 0) << c.cache;
    EXPECT_EQ(TheManager().Region().SubscriberSlot(h - 1)->IsCacheOn, c.on ? 1 : 0) << c.cache;
    EXPECT_EQ(ReadOne(h).result, c.on ? kNoCachedData : kCacheNotEnabled) << c.cache;
    ASSERT_EQ(X_Unsubscribe(h), 0);
  }
}

// Makes the real queue objects and counts them, to show whether anything
// set out to touch a queue.
class CountingQueueFactory final : public platform::QvObjectFactory {
 public:
  CountingQueueFactory() : previous_(platform::SetQvObjectFactory(this)) {}
  ~CountingQueueFactory() override { platform::SetQvObjectFactory(previous_); }
  int32_t CreateQueue(std::unique_ptr<platform::IQvQueue>* object) override {
    ++made_;
    *object = platform::MakeFileQueue();
    return 0;
  }
  int32_t CreateReader(std::unique_ptr<platform::IQvQueueReader>* object) override {
    ++made_;
    *object = platform::MakeFileQueueReader();
    return 0;
  }
  int32_t CreateWriter(std::unique_ptr<platform::IQvQueueWriter>* object) override {
    ++made_;
    *object = platform::MakeFileQueueWriter();
    return 0;
  }
  int made() const { return made_; }

 private:
  platform::QvObjectFactory* previous_;
  int made_ = 0;
};

// Names of the files in `folder` (none when it does not exist).
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST_F(CacheApi, AnUpdateForASubscriberWithoutACacheTouchesNoQueue) {
  CountingQueueFactory factory;
  const int32_t plain = SubscribeTo("no-cache", {{1, 1}}, {}, 0, 2);
  ASSERT_GT(plain, 0);
  SendLong(1, 1, 5);
  EXPECT_EQ(factory.made(), 0) << "the server made queue objects for a slot without a cache";
  EXPECT_EQ(FilesIn(cache_dir()), std::vector<std::string>{});
  EXPECT_EQ(test::Changed(plain), (std::vector<test::Pair>{{1, 1}})) << "the change still marks";

  // A caching subscriber on the same pair: the same kind of update reaches
  // its queue, and only its queue.
  const int32_t cacher = SubscribeTo("with-cache", {{1, 1}}, {}, 0, 1);
  ASSERT_GT(cacher, 0);
  const int made_by_subscribe = factory.made();
  SendLong(1, 1, 6);
  EXPECT_GT(factory.made(), made_by_subscribe) << "the counting shows nothing";
  const std::vector<std::string> files = FilesIn(cache_dir());
  EXPECT_FALSE(files.empty());
  for (const std::string& file : files) {
    EXPECT_EQ(file.rfind("with-cache.", 0), 0u) << file;
  }
  const Read r = ReadOne(cacher);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(ValueOf(r), 6);
  EXPECT_EQ(ReadOne(plain).result, kCacheNotEnabled);
}

TEST_F(CacheApi, ABufferOfOneSubscriptionCannotBeFreedThroughAnother) {
  const int32_t a = SubscribeTo("owner", {{1, 1}}, {}, 0, 1);
  const int32_t b = SubscribeTo("other", {{1, 1}});
  SendLong(1, 1, 5);
  int32_t record = 0, field = 0;
  _XUSTS stamp{}, aux_stamp{};
  int16_t type = 0, size = 0, aux_word = 0, quality = 0;
  void* value = nullptr;
  ASSERT_EQ(X_GetCachedValue(a, &record, &field, &stamp, &type, &value, &size, nullptr,
                             &aux_word, &quality, &aux_stamp),
            0);
  EXPECT_EQ(X_FreeDataBuffer(b, value), kInvalidCacheBuffer);
  EXPECT_EQ(X_FreeDataBuffer(a, value), 0);
}

TEST_F(CacheApi, ASlotClaimedAgainSendsValuesToTheNewSubscriptionsQueue) {
  const int32_t first = SubscribeTo("queue-one", {{1, 1}}, {}, 0, 1);
  SendLong(1, 1, 1);  // the server now has a cache object for the slot
  ASSERT_EQ(X_Unsubscribe(first), 0);
  const int32_t second = SubscribeTo("queue-two", {{1, 1}}, {}, 0, 1);
  ASSERT_EQ(second, first);  // the same slot
  SendLong(1, 1, 2);
  const Read r = ReadOne(second);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(ValueOf(r), 2);
  EXPECT_EQ(ReadOne(second).result, kNoCachedData);
}

TEST_F(CacheApi, UnsubscribeEmptiesTheQueue) {
  const int32_t h = SubscribeTo("emptied", {{1, 1}}, {}, 0, 1);
  SendLong(1, 1, 1);
  SendLong(1, 1, 2);
  ASSERT_EQ(X_Unsubscribe(h), 0);
  const int32_t again = SubscribeTo("emptied", {{1, 1}}, {}, 0, 1);
  EXPECT_EQ(ReadOne(again).result, kNoCachedData);
}

// args: name, count. Subscribes with a cache to 1:1, reports "ready", then
// reads `count` values, printing each, and unsubscribes.
KREL_CHILD_MAIN(CacheReader) {
  const int count = std::stoi(args.at(1));
  const int32_t h = test::SubscribeTo(args.at(0).c_str(), {{1, 1}}, {}, 0, 1);
  std::printf("ready %d\n", h);
  std::fflush(stdout);
  int got = 0;
  while (got < count) {
    if (X_WaitForUpdate(h, 10000) != 0) return 1;
    for (;;) {
      const Read r = ReadOne(h);
      if (r.result == kNoCachedData) break;
      if (r.result != 0) return 2;
      std::printf("%d\n", ValueOf(r));
      ++got;
    }
    std::fflush(stdout);
    test::Changed(h);
  }
  return X_Unsubscribe(h) == 0 ? 0 : 3;
}

TEST_F(CacheApi, ValuesCrossToAReaderInAnotherProcessInOrder) {
  ChildProcess reader("CacheReader", {"remote", "300"});
  ASSERT_EQ(reader.ReadLine().rfind("ready ", 0), 0u);
  for (int32_t v = 1; v <= 300; ++v) {
    SendLong(1, 1, v);
    if (v % 50 == 0) X_WakeUpSubscribers();
  }
  for (int32_t v = 1; v <= 300; ++v) ASSERT_EQ(reader.ReadLine(), std::to_string(v));
  EXPECT_EQ(reader.Wait(), 0);
}

}  // namespace
}  // namespace krel

namespace krel {
namespace {

// A region whose cache folder cannot be made: one of its parents is a file.
class CacheFolderBlocked : public ::testing::Test {
 protected:
  void SetUp() override {
    blocker_ = temp_.path() + "/blocker";
    std::FILE* f = std::fopen(blocker_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    folder_ = blocker_ + "/cache";
    ASSERT_EQ(X_SetupSubscriptionAPI(4, 4, 30, 1024, folder_.c_str()), 0);
  }
  void TearDown() override {
    X_Unsubscribe(cacher_);
    X_Unsubscribe(plain_);
    X_EndSubscriptionAPI();
  }
  test::ScopedIpcPrefix prefix_;
  test::ScopedTempDir temp_;
  std::string blocker_, folder_;
  int32_t cacher_ = 0, plain_ = 0;
};

TEST_F(CacheFolderBlocked, TheWalkGoesOnAndTheQueueWorksOnceTheFolderIsRepaired) {
  cacher_ = test::SubscribeTo("blocked", {{1, 1}}, {}, 0, 1);
  plain_ = test::SubscribeTo("bystander", {{1, 1}});
  ASSERT_GT(cacher_, 0);
  ASSERT_GT(plain_, 0);
  SendLong(1, 1, 1);
  // The other subscriber got the change, and so did the caching one's mark.
  EXPECT_EQ(test::Changed(plain_), (std::vector<test::Pair>{{1, 1}}));
  EXPECT_EQ(test::Changed(cacher_), (std::vector<test::Pair>{{1, 1}}));
  // Reading reports the component's failure as an HRESULT.
  const int32_t failed = ReadOne(cacher_).result;
  EXPECT_LT(failed, -0xFFFF) << std::hex << failed;

  // Repaired: the next value is queued and read.
  ASSERT_EQ(std::remove(blocker_.c_str()), 0);
  SendLong(1, 1, 2);
  const Read r = ReadOne(cacher_);
  ASSERT_EQ(r.result, 0) << std::hex << r.result;
  EXPECT_EQ(ValueOf(r), 2);
}

}  // namespace
}  // namespace krel
