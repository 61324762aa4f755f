// The exported region dumps: what they print on standard output for a
// process's region, the attach's code and no text without one, and their
// trace lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "diag/region_dump.h"
#include "manager/KrelSubscriberMgr.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/file_text.h"
#include "support/subscription_fixture.h"
#include "support/test_env.h"

namespace krel {
namespace {

using test::ChildProcess;
using test::ScopedIpcPrefix;
using test::ScopedTempDir;

// What `call` writes to this process's standard output (descriptor 1), and
// its result.
std::string CaptureStandardOutput(const std::function<int32_t()>& call, int32_t* result,
                                  const std::string& folder) {
  const std::string path = folder + "/stdout.txt";
  std::fflush(stdout);
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int saved = ::dup(1);
  if (file < 0 || saved < 0 || ::dup2(file, 1) < 0) std::abort();
  *result = call();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  return test::FileText(path);
}

// Nothing else uses the test's region while it is dumped directly.
class NoHold : public DumpHold {
 public:
  ResultCode Take() override { return kOk; }
  void Give() override {}
};

std::string DirectDump(DumpView view) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  NoHold hold;
  EXPECT_EQ(WriteRegionDump(TheManager().Region(), hold, view, out), kOk);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

class DumpExports : public ::testing::Test {
 protected:
  void TearDown() override { X_EndSubscriptionAPI(); }
  ScopedIpcPrefix prefix_;
  ScopedTempDir folder_;
};

// Each export prints its whole dump of the process's region on standard
// output, and nothing else: the dump of every bitmap word for
// X_DumpSubscriptionMemory, the words in use for the other.
TEST_F(DumpExports, EachPrintsItsDumpOfTheRegionOnStandardOutput) {
  ASSERT_EQ(X_SetupSubscriptionAPIV2(32, 4, 30, 1024, folder_.path().c_str(), 4096), 0);
  const int32_t handle = test::SubscribeTo("dumper", {{5, 1}, {5, 2}, {7, 3}});
  ASSERT_GT(handle, 0);
  struct Case {
    const char* name;
    int32_t (*call)();
    DumpView view;
  };
  const Case cases[] = {
      {"X_DumpSubscriptionMemory", X_DumpSubscriptionMemory, DumpView::kWhole},
      {"X_DumpSubscriptionMemoryInUse", X_DumpSubscriptionMemoryInUse, DumpView::kInUse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t result = -1;
    const std::string printed = CaptureStandardOutput(c.call, &result, folder_.path());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, DirectDump(c.view));
    for (const std::string& line : {
             std::string("Total Subscribers       : 1\n"),
             std::string("Total RecordField Pairs : 3\n"),
             std::string("Subscriber Name           : *dumper*\n"),
             "ProcessId                 : " + std::to_string(::getpid()) + "\n",
             std::string("RecordId            : 7\nSubscriber Counter  : 1\n"),
         }) {
      EXPECT_NE(printed.find(line), std::string::npos) << line << "\nin\n" << printed;
    }
  }
  // The two views differ by what the second leaves out.
  EXPECT_NE(DirectDump(DumpView::kWhole), DirectDump(DumpView::kInUse));
  X_Unsubscribe(handle);
}

// Says the two exports' results; before set-up there is no region.
KREL_CHILD_MAIN(DumpWithoutARegion) {
  (void)args;
  const int32_t whole = X_DumpSubscriptionMemory();
  const int32_t used = X_DumpSubscriptionMemoryInUse();
  std::printf("%d %d\n", whole, used);
  return 0;
}

// Nothing is printed and the attach's code (ERROR_FILE_NOT_FOUND) is the
// result: the child's whole output is its own line.
TEST(DumpExportsWithoutARegion, PrintNothingAndGiveTheAttachCode) {
  ScopedIpcPrefix prefix;
  ChildProcess child("DumpWithoutARegion");
  EXPECT_EQ(child.ReadAll(), "2 2\n");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(prefix.Leftovers().empty());
}

// args: cache folder. Sets a region up and dumps it once each way, with
// standard output thrown away.
KREL_CHILD_MAIN(TracedDumps) {
  if (X_SetupSubscriptionAPI(4, 2, 30, 1024, args.at(0).c_str()) != 0) return 1;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  const int32_t whole = X_DumpSubscriptionMemory();
  const int32_t used = X_DumpSubscriptionMemoryInUse();
  X_EndSubscriptionAPI();
  return whole == 0 && used == 0 ? 0 : 1;
}

TEST(DumpExportsTrace, EachWritesItsLinesAroundItsManagersLines) {
  ScopedIpcPrefix prefix;
  ScopedTempDir dir;
  test::ChildTrace trace(/*information=*/true);
  ChildProcess child("TracedDumps", {dir.path() + "/cache"});
  ASSERT_EQ(child.Wait(), 0);
  const std::vector<std::string> texts = test::TraceTexts(trace.LogOf(child.pid()));
  auto info = [](const std::string& text) { return text + ": S_OK"; };
  for (const std::string name : {"DumpSubscriptionMemory", "DumpSubscriptionMemoryInUse"}) {
    SCOPED_TRACE(name);
    const std::vector<std::vector<std::string>> calls = test::CallsOf(texts, "X_" + name);
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::string> expected = {
        info("Entering X_" + name),
        info("Entering KrelSubscriberMgr::" + name),
        info("Leaving KrelSubscriberMgr::" + name),
        info("Leaving X_" + name),
    };
    EXPECT_EQ(calls[0], expected);
  }
}

}  // namespace
}  // namespace krel
