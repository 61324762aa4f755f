// Caching subscriptions end to end: the server's update walk queues each
// value, the subscriber reads them in order through X_GetCachedValue and
// gives the buffers back with X_FreeDataBuffer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "KrelSubAPI.h"
#include "base/result_codes.h"
#include "manager/KrelSubscriberMgr.h"
#include "platform/clock.h"
#include "platform/queue/queue_control.h"
#include "platform/queue/queue_paths.h"
#include "platform/queue/qv_results.h"
#include "platform/shm/ipc_name.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/counting_factory.h"
#include "support/notice_sink.h"
#include "support/subscription_fixture.h"

namespace krel {
namespace {

using test::ChildProcess;
using test::CountingFactory;
using test::LongValue;
using test::ScopedFactory;
using test::SubscribeTo;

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

// Returns once the server's wait after a failure that happened before
// `since_ns` (monotonic) is over.
void SleepPastTheRetryWait(int64_t since_ns) {
  while (platform::MonotonicNanoseconds() - since_ns <= KrelSubscriberMgr::kCacheRetryWaitNs) {
    ::usleep(20000);
  }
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
  // So is a length with no text behind it: nothing to copy, no crash.
  block.text = nullptr;
  block.length = 5;
  ASSERT_EQ(X_ProcessSubscriptionData(_IDANDFT{9, 1}, -24, &block, _XUSTS{1, 0}), 0);
  EXPECT_EQ(ReadOne(h).result, kNoCachedData);
  EXPECT_EQ(test::Changed(h).size(), 1u);
  // A refused value says nothing about the queue: the next one is queued
  // at once, not dropped as after a failing queue.
  SendLong(9, 1, 42);
  const Read next = ReadOne(h);
  ASSERT_EQ(next.result, 0);
  EXPECT_EQ(ValueOf(next), 42);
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
  CountingFactory factory;
  ScopedFactory use(&factory);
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
  platform::QueueFilePaths paths;
  ASSERT_EQ(platform::MakeQueueFilePaths(cache_dir(), "with-cache", &paths), 0);
  for (const std::string& file : files) {
    EXPECT_EQ(file.rfind(paths.stem + ".", 0), 0u) << file;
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

// args: cache folder, IPC prefix. A server of its own region in the cache
// folder given, with one caching subscription "same" to 1:1: reports 99,
// prints every cached value it reads, and ends.
KREL_CHILD_MAIN(OtherRegionCacher) {
  setenv("KREL_IPC_PREFIX", args.at(1).c_str(), 1);
  if (X_SetupSubscriptionAPI(4, 4, 30, 1024, args.at(0).c_str()) != 0) return 3;
  const int32_t h = test::SubscribeTo("same", {{1, 1}}, {}, 0, 1);
  if (h <= 0) return 4;
  LongValue block{99, 0, 0, _XUSTS{0, 0}};
  X_ProcessSubscriptionData(_IDANDFT{1, 1}, -19, &block, _XUSTS{1, 0});
  std::string values;
  for (Read r = ReadOne(h); r.result == 0; r = ReadOne(h)) values += " " + std::to_string(ValueOf(r));
  std::printf("values%s\n", values.c_str());
  X_Unsubscribe(h);
  X_EndSubscriptionAPI();
  return 0;
}

// Two regions (two IPC prefixes: separate instances side by side) whose
// servers were given the same cache folder, each with a caching
// subscription of the same name: each reads its own values and only
// those, and the other's new subscription, which empties what an earlier
// region of its own left, and its end, which removes its files, leave
// this region's queue alone.
TEST_F(CacheApi, RegionsOfTwoPrefixesSharingACacheFolderKeepTheirQueuesApart) {
  const int32_t h = SubscribeTo("same", {{1, 1}}, {}, 0, 1);
  ASSERT_GT(h, 0);
  SendLong(1, 1, 5);
  ChildProcess other("OtherRegionCacher", {cache_dir(), platform::IpcPrefix() + "other"});
  EXPECT_EQ(other.ReadLine(), "values 99");
  ASSERT_EQ(other.Wait(), 0);
  SendLong(1, 1, 6);
  const Read first = ReadOne(h);
  ASSERT_EQ(first.result, 0);
  EXPECT_EQ(ValueOf(first), 5);
  const Read second = ReadOne(h);
  ASSERT_EQ(second.result, 0);
  EXPECT_EQ(ValueOf(second), 6);
  EXPECT_EQ(ReadOne(h).result, kNoCachedData);
}

// A name ended and opened again at once while the server reports changes
// without a pause: a value reported before a subscription began never
// reaches it. The rounds alternate between two records, so a value the
// server decided for the earlier subscription and wrote after it ended
// shows as a record the new subscription does not hold.
TEST_F(CacheApi, AReusedNameNeverReceivesAValueOfTheEarlierSubscription) {
  std::atomic<bool> stop{false};
  std::thread server([&] {
    for (int32_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      LongValue block{n, 0, 0, _XUSTS{0, 0}};
      X_ProcessSubscriptionData(_IDANDFT{1 + (n & 1), 1}, -19, &block, _XUSTS{1, n});
    }
  });
  int leaked = 0, read = 0;
  for (int round = 0; round < 3000 && leaked == 0; ++round) {
    const int32_t record = 1 + (round & 1);
    const int32_t handle = SubscribeTo("reused", {{record, 1}}, {}, 0, 1);
    ASSERT_GT(handle, 0);
    // The server writes as fast as this reads: take a few values only. Its
    // first value of a round can take a moment: the queue's files went with
    // the subscription before, and the server's writer makes them again.
    for (int i = 0, empty = 0; i < 8 && empty < 2000;) {
      const Read r = ReadOne(handle);
      if (r.result == kNoCachedData) {
        ++empty;
        std::this_thread::yield();
        continue;
      }
      ASSERT_EQ(r.result, 0);
      ++i;
      ++read;
      if (r.record != record) ++leaked;
    }
    ASSERT_EQ(X_Unsubscribe(handle), 0);
  }
  stop = true;
  server.join();
  EXPECT_EQ(leaked, 0) << "values of an ended subscription read by the next one";
  EXPECT_GT(read, 0) << "the rounds read nothing at all, so they showed nothing";
}

// The server's descriptors of files that have been deleted from the cache
// folder: each one keeps a deleted ring's blocks in use.
std::vector<std::string> DeletedQueueFilesHeldOpen(const std::string& folder) {
  std::vector<std::string> held;
  const std::string fds = "/proc/self/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return held;
  while (const dirent* entry = ::readdir(dir)) {
    char target[4096];
    const std::string link = fds + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    if (path.rfind(folder, 0) == 0 && path.find(" (deleted)") != std::string::npos) {
      held.push_back(path);
    }
  }
  ::closedir(dir);
  return held;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A subscription's files go when it ends. The server, which has them open,
// keeps working: a later subscription of the same name in a new process
// gets the server's next values and only those (nothing the first one left
// unread), in files made afresh, and the server holds no deleted file.
TEST_F(CacheApi, UnsubscribingRemovesTheFilesAndTheNextSubscriptionOfTheNameStartsClean) {
  platform::QueueFilePaths paths;
  ASSERT_EQ(platform::MakeQueueFilePaths(cache_dir(), "churn", &paths), 0);
  {
    ChildProcess first("CacheReader", {"churn", "3"});
    ASSERT_EQ(first.ReadLine().rfind("ready ", 0), 0u);
    for (int32_t v = 1; v <= 3; ++v) SendLong(1, 1, v);
    X_WakeUpSubscribers();
    for (int32_t v = 1; v <= 3; ++v) ASSERT_EQ(first.ReadLine(), std::to_string(v));
    // Sent while the first subscriber reads no more, before or after it
    // unsubscribes: none of these may reach the next subscription.
    for (int32_t v = 4; v <= 6; ++v) SendLong(1, 1, v);
    ASSERT_EQ(first.Wait(), 0);  // it unsubscribed
  }
  for (const std::string& path : {paths.primary, paths.overflow, paths.control}) {
    EXPECT_FALSE(Exists(path)) << path << " outlived its subscription";
  }

  ChildProcess second("CacheReader", {"churn", "2"});
  ASSERT_EQ(second.ReadLine().rfind("ready ", 0), 0u);
  SendLong(1, 1, 100);
  for (const std::string& path : {paths.primary, paths.overflow, paths.control}) {
    EXPECT_TRUE(Exists(path)) << path << " was not made again";
  }
  // The object it let go of is closed off the server's thread.
  TheManager().AwaitClosedCaches();
  EXPECT_EQ(DeletedQueueFilesHeldOpen(cache_dir()), std::vector<std::string>{});
  SendLong(1, 1, 101);
  X_WakeUpSubscribers();
  EXPECT_EQ(second.ReadLine(), "100");
  EXPECT_EQ(second.ReadLine(), "101");
  EXPECT_EQ(second.Wait(), 0);
}

// Queue files that a subscription of an earlier region left with unread
// values (every process of that region died, so no one ended it): a new
// subscription of the name in this region is another subscription, and
// reads only what the server reports to it. The fixture keeps copies of a
// queue holding values 1..3 and puts them back after the subscription ended.
TEST_F(CacheApi, QueueFilesLeftByAnEarlierRegionGiveTheNewSubscriptionNothingOfTheirs) {
  platform::QueueFilePaths paths;
  ASSERT_EQ(platform::MakeQueueFilePaths(cache_dir(), "left", &paths), 0);
  const int32_t first = SubscribeTo("left", {{1, 1}}, {}, 0, 1);
  ASSERT_GT(first, 0);
  for (int32_t v = 1; v <= 3; ++v) SendLong(1, 1, v);
  const std::string kept = cache_dir() + "/kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
  const std::vector<std::string> files = {paths.primary, paths.overflow, paths.control};
  for (const std::string& path : files) {
    if (!Exists(path)) continue;
    std::filesystem::copy_file(path, kept + "/" + std::filesystem::path(path).filename().string());
  }
  ASSERT_EQ(X_Unsubscribe(first), 0);
  TheManager().AwaitClosedCaches();
  for (const std::string& path : files) {
    const std::string copy = kept + "/" + std::filesystem::path(path).filename().string();
    if (Exists(copy)) std::filesystem::rename(copy, path);
  }

  const int32_t second = SubscribeTo("left", {{1, 1}}, {}, 0, 1);
  ASSERT_GT(second, 0);
  SendLong(1, 1, 100);
  const Read r = ReadOne(second);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(ValueOf(r), 100) << "a value of the earlier region's subscription was read";
  EXPECT_EQ(ReadOne(second).result, kNoCachedData);
  EXPECT_EQ(X_Unsubscribe(second), 0);
}

// A queue whose header is overwritten while the server and the subscriber
// both have it open. The server's next write fails; it lets go and waits,
// opening nothing meanwhile. The subscriber's read fails once; its next
// read is alone on the queue, sets the files aside (with a notice) and
// finds a fresh, empty queue; after its wait the server writes there. No
// one deletes anything by hand.
TEST_F(CacheApi, ADamagedQueueIsSetAsideAndBothSidesRecoverByThemselves) {
  test::NoticeSink sink(cache_dir());
  ASSERT_TRUE(sink.bound());
  CountingFactory factory;
  ScopedFactory use(&factory);
  const int32_t h = SubscribeTo("damaged", {{1, 1}}, {}, 0, 1);
  SendLong(1, 1, 1);
  ASSERT_EQ(ValueOf(ReadOne(h)), 1);
  platform::QueueFilePaths paths;
  ASSERT_EQ(platform::MakeQueueFilePaths(cache_dir(), "damaged", &paths), 0);
  {
    const uint32_t other_version = 7;
    const int fd = ::open(paths.control.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &other_version, 4, offsetof(platform::QueueControl, format_version)),
              4);
    ::close(fd);
  }
  SendLong(1, 1, 2);  // the server's write finds the header changed
  const int64_t failed_at = platform::MonotonicNanoseconds();
  const int server_opens = factory.writers();
  for (int32_t v = 3; v <= 20; ++v) SendLong(1, 1, v);
  EXPECT_EQ(factory.writers(), server_opens);

  EXPECT_EQ(ReadOne(h).result, platform::kQvBadVersion);
  EXPECT_EQ(ReadOne(h).result, kNoCachedData);
  int set_aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cache_dir())) {
    set_aside += entry.path().filename().string().find(".damaged-") != std::string::npos;
  }
  EXPECT_EQ(set_aside, 3);
  const std::vector<std::string> notices = sink.Take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(test::ParseNotice(notices[0]).text.rfind("The files of queue " + paths.stem + " failed", 0),
            0u)
      << notices[0];

  SleepPastTheRetryWait(failed_at);
  SendLong(1, 1, 21);
  const Read r = ReadOne(h);
  ASSERT_EQ(r.result, 0) << std::hex << r.result;
  EXPECT_EQ(ValueOf(r), 21);
  EXPECT_EQ(ReadOne(h).result, kNoCachedData);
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
  const int64_t failed_at = platform::MonotonicNanoseconds();
  // The other subscriber got the change, and so did the caching one's mark.
  EXPECT_EQ(test::Changed(plain_), (std::vector<test::Pair>{{1, 1}}));
  EXPECT_EQ(test::Changed(cacher_), (std::vector<test::Pair>{{1, 1}}));
  // Reading reports the component's failure as an HRESULT.
  const int32_t failed = ReadOne(cacher_).result;
  EXPECT_LT(failed, -0xFFFF) << std::hex << failed;

  // Repaired: a value reported while the server still waits after the
  // failure is dropped; the first one after the wait is queued and read.
  ASSERT_EQ(std::remove(blocker_.c_str()), 0);
  SendLong(1, 1, 2);
  EXPECT_EQ(ReadOne(cacher_).result, kNoCachedData);
  SleepPastTheRetryWait(failed_at);
  SendLong(1, 1, 3);
  const Read r = ReadOne(cacher_);
  ASSERT_EQ(r.result, 0) << std::hex << r.result;
  EXPECT_EQ(ValueOf(r), 3);
}

// A queue that fails is not opened again on every update (each attempt
// costs several updates' time): one attempt, then values are dropped until
// the wait is over, then one attempt again. The marks go on as before.
TEST_F(CacheFolderBlocked, AFailedQueueIsOpenedAgainOnlyAfterTheWait) {
  CountingFactory factory;
  ScopedFactory use(&factory);
  cacher_ = test::SubscribeTo("blocked", {{1, 1}}, {}, 0, 1);
  plain_ = test::SubscribeTo("bystander", {{1, 1}});
  SendLong(1, 1, 1);
  const int64_t failed_at = platform::MonotonicNanoseconds();
  EXPECT_EQ(factory.writers(), 1);
  for (int32_t v = 2; v <= 50; ++v) SendLong(1, 1, v);
  EXPECT_EQ(factory.writers(), 1) << "the server opened the failed queue again within its wait";
  EXPECT_EQ(test::Changed(plain_), (std::vector<test::Pair>{{1, 1}}));
  EXPECT_EQ(test::Changed(cacher_), (std::vector<test::Pair>{{1, 1}}));
  SleepPastTheRetryWait(failed_at);
  SendLong(1, 1, 51);
  EXPECT_EQ(factory.writers(), 2);
  SendLong(1, 1, 52);
  EXPECT_EQ(factory.writers(), 2);
}

}  // namespace
}  // namespace krel

namespace krel {
namespace {

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// args: cache folder. A server with one caching subscriber whose queue
// cannot be opened: ten values, the wait, ten more.
KREL_CHILD_MAIN(blocked_server_child) {
  if (args.size() != 1) return 2;
  if (X_SetupSubscriptionAPI(4, 4, 30, 1024, args[0].c_str()) != 0) return 3;
  const int32_t h = test::SubscribeTo("blocked", {{1, 1}}, {}, 0, 1);
  if (h <= 0) return 4;
  LongValue block{1, 0, 0, _XUSTS{0, 0}};
  for (int i = 0; i < 10; ++i) X_ProcessSubscriptionData(_IDANDFT{1, 1}, -19, &block, _XUSTS{1, 0});
  SleepPastTheRetryWait(platform::MonotonicNanoseconds());
  for (int i = 0; i < 10; ++i) X_ProcessSubscriptionData(_IDANDFT{1, 1}, -19, &block, _XUSTS{1, 0});
  X_Unsubscribe(h);
  X_EndSubscriptionAPI();
  return 0;
}

// Each attempt on a failing queue is traced, and the values dropped while
// the server waits cost one line per wait, not one each.
TEST(CacheRetryTrace, ValuesDroppedDuringAWaitAreTracedOnce) {
  test::ScopedIpcPrefix prefix;
  test::ScopedTempDir dir;
  const std::string blocker = dir.path() + "/blocker";
  std::ofstream(blocker) << "x";
  test::ChildTrace trace;
  ChildProcess child("blocked_server_child", {blocker + "/cache"});
  ASSERT_EQ(child.Wait(), 0);
  const std::string all = trace.LogOf(child.pid());
  // Two attempts: the first value and the first after the wait.
  EXPECT_EQ(CountOf(all, "KrelSubscriberMgr::ProcessUpdate's WriteToCache - "), 2) << all;
  // Nine values dropped after each attempt, one line for each wait.
  EXPECT_EQ(CountOf(all, "KrelSubscriberMgr::WriteToCache - values for this subscriber are "
                         "dropped until its queue is opened again - "),
            2)
      << all;
}

}  // namespace
}  // namespace krel
