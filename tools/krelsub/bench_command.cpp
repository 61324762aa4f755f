// `krelsub bench [--list] [--json] [NAME...]`: runs the benchmark programs
// that the build put beside this executable (BUILD/bench/NAME_bench), one
// after the other, and passes --json on. It measures nothing itself: the
// figures, and the peers beside them, are the benchmarks' own.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_help.h"
#include "commands.h"
#include "tool_support.h"

namespace krelsub {
namespace {

constexpr char kSuffix[] = "_bench";

// The folder this executable is in.
std::string OwnFolder() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return ".";
  const std::string path(self, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The names (without the suffix) of the executables NAME_bench in folder.
std::vector<std::string> BenchmarkNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  const size_t suffix = std::strlen(kSuffix);
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kSuffix) != 0) continue;
    const std::string path = folder + "/" + name;
    struct stat info{};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0) {
      continue;
    }
    names.push_back(name.substr(0, name.size() - suffix));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
  return text;
}

}  // namespace

int RunBench(int argc, char** argv) {
  bool list = false, json = false;
  std::vector<std::string> wanted;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list") == 0) {
      list = true;
    } else if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (argv[i][0] == '-') {
      return UsageError("bench", "unknown option '" + std::string(argv[i]) + "'");
    } else {
      wanted.push_back(argv[i]);
    }
  }
  const std::string folder = OwnFolder() + "/bench";
  const std::vector<std::string> built = BenchmarkNames(folder);
  if (built.empty()) {
    std::fprintf(stderr,
                 "krelsub bench: no benchmarks in %s. They are built in a source tree, with "
                 "Google Benchmark installed (Debian: libbenchmark-dev): `make bench` there "
                 "installs it with the peers, builds and runs them.\n",
                 folder.c_str());
    return 1;
  }
  for (const std::string& name : wanted) {
    if (std::find(built.begin(), built.end(), name) == built.end()) {
      return UsageError("bench", "no benchmark '" + name + "'; built: " + Joined(built));
    }
  }
  if (list) {
    for (const std::string& name : built) std::printf("%s\n", name.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (wanted.empty()) wanted = built;
  // Ctrl-C reaches the benchmark too; this process waits for it to end,
  // then stops.
  CatchStopSignals();
  int failed = 0;
  for (const std::string& name : wanted) {
    if (!json) std::printf("== %s\n", name.c_str());
    std::fflush(stdout);
    const std::string path = folder + "/" + name + kSuffix;
    const int status = RunProgram(path, json ? std::vector<std::string>{"--json"}
                                              : std::vector<std::string>{});
    if (status != 0) {
      std::fprintf(stderr, "krelsub bench: %s ended with status %d\n", name.c_str(), status);
      ++failed;
    }
    if (StopRequested()) return kInterruptedStatus;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace krelsub
