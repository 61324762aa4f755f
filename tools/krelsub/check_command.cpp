// `krelsub check [--strict] [--quiet] [FILE]`: the region validator
// (region/region_check.h) over the running region, or over a saved
// subscriptions file FILE (a byte image of the region). Prints "clean" or
// one line per problem, saying what and where; exits 0 when clean, 1 when
// damaged, 2 when it could not look. --quiet prints only damage.
//
// A running region is checked in place under the region mutex. Between the
// mutex holds of a removal the server makes in slices, the region holds
// what such a removal leaves, which is not damage; so is an image saved in
// that moment. Those are noted, unless --strict asks for a region at rest.
// A mutex found abandoned (its holder died) means the region may be left
// mid-change: then only what makes it unsafe to walk is damage, and the
// check stays owed to the library's next locker, which repairs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "commands.h"
#include "region/SharedMemory.h"
#include "region/region_check.h"
#include "tool_support.h"

namespace krelsub {
namespace {

constexpr uint32_t kMutexPatienceMs = 5000;
constexpr uint32_t kWaitTimeout = 258;

bool g_quiet = false;

int Finish(const krel::RegionCheckReport& report, const std::string& what) {
  if (g_quiet && report.ok) return 0;
  std::printf("%s: %s", what.c_str(), krel::DescribeReport(report).c_str());
  return report.ok ? 0 : 1;
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>* bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= UINT32_MAX;
  if (ok) {
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < bytes->size()) {
      const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

int CheckFile(const std::string& path, krel::RegionCheckMode mode) {
  std::vector<uint8_t> bytes;
  if (!ReadWhole(path, &bytes)) {
    std::fprintf(stderr, "krelsub check: cannot read '%s': %s\n", path.c_str(),
                 std::strerror(errno));
    return 2;
  }
  return Finish(krel::CheckRegionImage(bytes.data(), bytes.size(), mode), path);
}

int CheckRunning(krel::RegionCheckMode mode) {
  SharedMemory segment;
  const uint32_t opened = segment.Initialize("Global\\KRELIUM_SUBSCRIPTION");
  if (opened != 0) {
    PrintFailure("check", "attach", static_cast<int32_t>(opened));
    return 2;
  }
  if (segment.LockWithTimeout(kMutexPatienceMs) == kWaitTimeout) {
    std::fprintf(stderr, "krelsub check: the region mutex stayed held for %u ms\n",
                 kMutexPatienceMs);
    segment.Uninitialize();
    return 2;
  }
  const bool abandoned = segment.LockWasAbandoned();
  if (abandoned) mode = krel::RegionCheckMode::kSafeToWalk;
  const krel::RegionCheckReport report =
      krel::CheckRegion(krel::RegionView(g_BaseAddress, SharedMemory::MappedSize()), mode);
  segment.Unlock();
  segment.Uninitialize();
  return Finish(report, abandoned ? "running region (left by a holder that died)"
                                  : "running region");
}

}  // namespace

int RunCheck(int argc, char** argv) {
  krel::RegionCheckMode mode = krel::RegionCheckMode::kLive;
  std::string file;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--strict") == 0) {
      mode = krel::RegionCheckMode::kStrict;
    } else if (std::strcmp(argv[i], "--quiet") == 0) {
      g_quiet = true;
    } else if (file.empty() && argv[i][0] != '-') {
      file = argv[i];
    } else {
      std::fprintf(stderr, "usage: krelsub check [--strict] [--quiet] [FILE]\n");
      return 2;
    }
  }
  return file.empty() ? CheckRunning(mode) : CheckFile(file, mode);
}

}  // namespace krelsub
