// The configuration reader when the parser's allocations fail: each of the
// parser's allocations during one read is made to fail in turn, and every
// read must then either succeed with exactly the file's values or fail
// with E_UNEXPECTED (E_OUTOFMEMORY before a document exists), the outputs
// before the failure stored and the rest untouched. Never a success with a
// default or a cut text in place of the file's value, never "not enabled"
// or "failed to load" for a sound file. Would catch a reader that trusts a
// tree or node set the parser built after an allocation failed.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <libxml/xmlmemory.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/config_reader.h"
#include "support/child_process.h"
#include "support/config_documents.h"

namespace {

using krel::test::ChildProcess;
using krel::test::El;
using krel::test::Subs;

constexpr int32_t kUnexpected = static_cast<int32_t>(0x8000FFFFu);
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x8007000Eu);
constexpr int32_t kUntouched = -777;

// The parser's allocator, failing the allocation numbered g_fail_at (from
// 0, counted from the last reset) once; -1 fails none.
long g_allocations = 0;
long g_fail_at = -1;
bool FailThisOne() { return g_allocations++ == g_fail_at; }
void* FailingMalloc(size_t n) { return FailThisOne() ? nullptr : std::malloc(n); }
void* FailingRealloc(void* p, size_t n) { return FailThisOne() ? nullptr : std::realloc(p, n); }
char* FailingStrdup(const char* s) { return FailThisOne() ? nullptr : strdup(s); }

const std::string& Document() {
  // CDATA and text in one folder: a parse cut short by a failed
  // allocation can lose the end of it.
  static const std::string document =
      Subs(El("MaxSubscribers", "25") + El("MaxRecordFields", "300") + El("Timeout", "15") +
           El("CacheFileSize", "4096") + El("CacheFilePath", "/var/cache/<![CDATA[krel]]>") +
           El("StopQueuingFileSize", "8192"));
  return document;
}

struct Outcome {
  int32_t code;
  int32_t values[5];
  char path[300];
};

Outcome ReadFailingAt(long fail_at) {
  Outcome o;
  for (int32_t& v : o.values) v = kUntouched;
  std::memset(o.path, 'Z', sizeof o.path);
  const krel::ConfigOutputs out{&o.values[0], &o.values[1], &o.values[2],
                                &o.values[3], o.path,       &o.values[4]};
  g_allocations = 0;
  g_fail_at = fail_at;
  o.code = krel::ReadMorvalConfigBytes(Document(), krel::ConfigReaderVersion::kSecond, out);
  g_fail_at = -1;
  return o;
}

// Empty when `o` is sound, else what is wrong with it.
std::string Judge(const Outcome& o) {
  const int32_t want[5] = {25, 300, 15, 4096, 8192};
  // Outputs in the order the reader stores them: four numbers, the folder,
  // the stop-queuing size. How many hold their file value, and whether all
  // after those are untouched.
  const bool path_right = std::strcmp(o.path, "/var/cache/krel") == 0;
  bool path_untouched = true;
  for (char c : o.path) path_untouched = path_untouched && c == 'Z';
  const bool stored[6] = {o.values[0] == want[0], o.values[1] == want[1],
                          o.values[2] == want[2], o.values[3] == want[3],
                          path_right,             o.values[4] == want[4]};
  const bool untouched[6] = {o.values[0] == kUntouched, o.values[1] == kUntouched,
                             o.values[2] == kUntouched, o.values[3] == kUntouched,
                             path_untouched,            o.values[4] == kUntouched};
  size_t k = 0;
  while (k < 6 && stored[k]) ++k;
  bool rest_untouched = true;
  for (size_t i = k; i < 6; ++i) rest_untouched = rest_untouched && untouched[i];
  if (o.code == 0) return k == 6 ? "" : "success with output " + std::to_string(k) + " wrong";
  if (o.code != kUnexpected && o.code != kOutOfMemory) {
    return "code " + std::to_string(o.code) + " for a sound file";
  }
  return rest_untouched ? "" : "outputs after the failure written";
}

// Sweeps every allocation of one read. Each read runs in a forked process,
// since the parser's own XPath code can crash on some failed allocations;
// those are counted, not judged. Says "wrong N: WHAT" per unsound outcome,
// then "allocations A returned R crashed C".
KREL_CHILD_MAIN(SweepAllocationFailures) {
  (void)args;
  xmlMemSetup(std::free, FailingMalloc, FailingRealloc, FailingStrdup);
  Outcome whole = ReadFailingAt(-1);
  if (!Judge(whole).empty() || whole.code != 0) {
    std::printf("wrong -1: %s\n", Judge(whole).c_str());
    return 1;
  }
  const long allocations = g_allocations;
  long returned = 0, crashed = 0;
  for (long n = 0; n <= allocations; ++n) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      ::close(fds[0]);
      // The parser tells standard error of failures it has no context for.
      std::freopen("/dev/null", "w", stderr);
      const Outcome o = ReadFailingAt(n);
      const ssize_t wrote = ::write(fds[1], &o, sizeof o);
      ::_exit(wrote == static_cast<ssize_t>(sizeof o) ? 0 : 1);
    }
    ::close(fds[1]);
    Outcome o;
    size_t got = 0;
    while (got < sizeof o) {
      const ssize_t r = ::read(fds[0], reinterpret_cast<char*>(&o) + got, sizeof o - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != sizeof o) {
      ++crashed;
      continue;
    }
    ++returned;
    const std::string wrong = Judge(o);
    if (!wrong.empty()) std::printf("wrong %ld: %s\n", n, wrong.c_str());
  }
  std::printf("allocations %ld returned %ld crashed %ld\n", allocations, returned, crashed);
  std::fflush(stdout);
  return 0;
}

TEST(ConfigReaderMemory, EveryFailedAllocationFailsTheReadOrLeavesItExact) {
  ChildProcess child("SweepAllocationFailures");
  std::string summary;
  for (std::string line = child.ReadLine(60000); !line.empty(); line = child.ReadLine(60000)) {
    if (line.rfind("wrong", 0) == 0) {
      ADD_FAILURE() << line;
    } else {
      summary = line;
    }
  }
  ASSERT_EQ(child.Wait(60000), 0);
  long allocations = 0, returned = 0, crashed = 0;
  ASSERT_EQ(std::sscanf(summary.c_str(), "allocations %ld returned %ld crashed %ld", &allocations,
                        &returned, &crashed),
            3)
      << summary;
  // A read makes some hundreds of allocations; nearly all failures must
  // come back to the reader rather than end the process.
  EXPECT_GT(allocations, 50);
  EXPECT_EQ(returned + crashed, allocations + 1);
  EXPECT_LT(crashed * 10, allocations) << summary;
}

}  // namespace
