// A program whose standard streams are closed (a daemon that closed them,
// a service started without them): the library must not take descriptors
// 0, 1 or 2 for the region, its mutex, the wake-ups or the queues, since
// whatever the program, or the dump, then writes to its standard output or
// error would land in those objects (the region's header first).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "KrelSubAPI.h"
#include "support/child_process.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace krel {
namespace {

using test::ChildProcess;
using test::ScopedIpcPrefix;
using test::ScopedTempDir;

// args: cache folder. Closes its standard streams, sets up a server and a
// caching subscription, writes to the three stream descriptors as a
// program printing would, and says (on a copy of its old standard output)
// set-up's result, whether it subscribed, which stream descriptors were
// taken, the cached value read back, and whether a second subscription
// still works.
KREL_CHILD_MAIN(UseWithStandardStreamsClosed) {
  const int report = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
  if (report < 0) return 20;
  ::close(0);
  ::close(1);
  ::close(2);
  const int32_t setup = X_SetupSubscriptionAPI(8, 8, 30, 1024, args.at(0).c_str());
  const int32_t handle = test::SubscribeTo("streams", {{1, 1}}, {}, 0, 1);
  test::SendLong(1, 1, 42);
  X_WakeUpSubscribers();
  std::string taken;
  for (int fd = 0; fd <= 2; ++fd) {
    taken += ::fcntl(fd, F_GETFD) != -1 ? '1' : '0';
    static const char kJunk[] = "what the program prints\n";
    (void)!::write(fd, kJunk, sizeof kJunk - 1);
  }
  const int32_t value = handle > 0 ? test::ReadCached(handle).value : -1;
  const int32_t second = test::SubscribeTo("streams2", {{1, 2}});
  ::dprintf(report, "%d %d %s %d %d\n", setup, handle > 0 ? 1 : 0, taken.c_str(), value,
            second > 0 ? 1 : 0);
  if (second > 0) X_Unsubscribe(second);
  if (handle > 0) X_Unsubscribe(handle);
  X_EndSubscriptionAPI();
  return 0;
}

TEST(StandardStreams, ClosedStreamsAreNeverTakenForTheLibrarysObjects) {
  ScopedIpcPrefix prefix;
  ScopedTempDir cache;
  ChildProcess child("UseWithStandardStreamsClosed", {cache.path() + "/queues"});
  // set-up 0, subscribed, no stream descriptor taken, the value, a second
  // subscription
  EXPECT_EQ(child.ReadLine(), "0 1 000 42 1");
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace krel
