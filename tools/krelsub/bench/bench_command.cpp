// `krelsub bench [e2e | NAME...] [--list] [--smoke] [--json FILE] [--plot DIR]`:
// runs the benchmark programs the build put beside this executable
// (BUILD/bench/NAME_bench), each with the arguments bench_programs.cpp
// gives it, shows their own tables as they come, and gathers their figure
// lines into one table of every figure beside its peer's and the ratio,
// a JSON document (--json FILE) and SVG charts (--plot DIR). `e2e` picks
// the real-process benchmarks; --smoke runs each once on a tiny workload
// (the test suite does, so that none rots). It measures nothing itself.
// When none is built and this krelsub sits in a build folder of the
// source tree, it builds them first, as `make bench` does.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/bench_plots.h"
#include "bench/bench_programs.h"
#include "command_help.h"
#include "commands.h"
#include "tool_support.h"

#ifndef KRELSUB_BUILD_TYPE
#define KRELSUB_BUILD_TYPE "unknown"
#endif

namespace krelsub {
namespace {

using bench::BenchProgram;
using bench::Figure;

constexpr char kSuffix[] = "_bench";
// The exit status of a smoke run that ran nothing (ctest's skip code).
constexpr int kNothingRunStatus = 77;

std::string OwnFolder() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return ".";
  const std::string path(self, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The NAMEs of the executables NAME_bench in `folder`, sorted.
std::vector<std::string> BuiltNames(const std::string& folder) {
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

// Runs `path args`, its standard output a pipe read line by line: figure
// lines go to `figures`, the others to our standard output. Gives its exit
// status (128 + signal when a signal ended it).
int RunGathering(const std::string& path, const std::vector<std::string>& args,
                 std::vector<Figure>* figures) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  char* line = nullptr;
  size_t capacity = 0;
  bool warned_debug = false;
  for (ssize_t n; (n = getline(&line, &capacity, in)) >= 0;) {
    std::string text(line, static_cast<size_t>(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (auto figure = bench::ParseFigureLine(text)) {
      figures->push_back(*figure);
      continue;
    }
    std::printf("%s\n", text.c_str());
    if (!warned_debug && text.find("Library was built as DEBUG") != std::string::npos) {
      // Said once per program: the line is the benchmark library's.
      std::printf("(krelsub: that warning is about the distribution's build of the Google "
                  "Benchmark library, not about this project's code, built %s)\n",
                  KRELSUB_BUILD_TYPE);
      warned_debug = true;
    }
    std::fflush(stdout);
  }
  std::free(line);
  std::fclose(in);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The source tree that `build_folder` was configured from, as its
// CMakeCache.txt names it, when that tree holds this project's Makefile and
// benchmarks; empty otherwise (an installed krelsub, a copied one).
std::string SourceTreeOf(const std::string& build_folder) {
  FILE* cache = std::fopen((build_folder + "/CMakeCache.txt").c_str(), "re");
  if (cache == nullptr) return "";
  static constexpr char kKey[] = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  std::string source;
  char* line = nullptr;
  size_t capacity = 0;
  for (ssize_t n; (n = getline(&line, &capacity, cache)) >= 0;) {
    std::string text(line, static_cast<size_t>(n));
    if (text.rfind(kKey, 0) != 0) continue;
    source = text.substr(std::strlen(kKey));
    while (!source.empty() && (source.back() == '\n' || source.back() == '\r')) source.pop_back();
    break;
  }
  std::free(line);
  std::fclose(cache);
  struct stat info{};
  if (source.empty() || stat((source + "/Makefile").c_str(), &info) != 0 ||
      stat((source + "/bench/CMakeLists.txt").c_str(), &info) != 0) {
    return "";
  }
  return source;
}

// Builds the benchmarks into `build_folder` as `make bench` does before it
// runs them: the benchmark package and the peers installed when missing
// (as root), configured again so that they are found, built. make writes
// to our own standard output and error. Gives make's exit status.
int BuildBenchmarks(const std::string& source, const std::string& build_folder) {
  const std::vector<std::string> args{"-C", source, "BUILD_DIR=" + build_folder, "peer-deps",
                                      "bench-build"};
  std::string shown = "make";
  for (const std::string& a : args) shown += " " + a;
  std::printf("krelsub bench: no benchmarks are built in %s/bench yet; building them first:\n  %s\n",
              build_folder.c_str(), shown.c_str());
  std::fflush(nullptr);
  return RunProgram("make", args);
}

}  // namespace

int RunBenchmarks(int argc, char** argv) {
  bool list = false, smoke = false, end_to_end = false;
  std::string json_path, plot_folder;
  std::vector<std::string> wanted;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list") {
      list = true;
    } else if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--json" || arg == "--plot") {
      if (i + 1 >= argc) {
        return UsageError("bench", arg + (arg == "--json" ? " needs a FILE" : " needs a DIR"));
      }
      (arg == "--json" ? json_path : plot_folder) = argv[++i];
    } else if (arg == "e2e") {
      end_to_end = true;
    } else if (!arg.empty() && arg[0] != '-') {
      wanted.push_back(arg);
    } else {
      return UsageError("bench", "unknown option '" + arg + "'");
    }
  }
  const std::string build_folder = OwnFolder();
  const std::string folder = build_folder + "/bench";
  std::vector<std::string> built = BuiltNames(folder);
  // A krelsub in a build folder (after `make demo`, which builds only the
  // tool) builds its benchmarks first; --list only looks.
  const std::string source = built.empty() && !list ? SourceTreeOf(build_folder) : "";
  if (!source.empty()) {
    const int made = BuildBenchmarks(source, build_folder);
    if (made != 0) {
      if (made == 127) {
        std::fprintf(stderr, "krelsub bench: make, which builds the benchmarks, could not be run\n");
      } else {
        std::fprintf(stderr, "krelsub bench: building the benchmarks failed (make exited %d)\n",
                     made);
      }
      return 1;
    }
    built = BuiltNames(folder);
  }
  if (built.empty()) {
    std::fprintf(stderr,
                 "krelsub bench: no benchmarks in %s. They are built in a source tree with "
                 "Google Benchmark installed (Debian: libbenchmark-dev); `make bench` there "
                 "installs it and the peers, builds and runs them.\n",
                 folder.c_str());
    return 1;
  }
  for (const std::string& name : wanted) {
    if (std::find(built.begin(), built.end(), name) == built.end()) {
      std::string names;
      for (const std::string& b : built) names += (names.empty() ? "" : " ") + b;
      return UsageError("bench", "no benchmark '" + name + "'; built: " + names);
    }
  }
  if (wanted.empty()) {
    for (const std::string& name : built) {
      const BenchProgram* p = bench::FindProgram(name);
      if (!end_to_end || (p != nullptr && p->end_to_end)) wanted.push_back(name);
    }
  }
  if (list) {
    for (const std::string& name : wanted) std::printf("%s\n", name.c_str());
    return 0;
  }
  const bench::Machine machine = bench::DescribeMachine();
  std::printf("krelsub bench: %s, %s, %d cores, load %s, build %s, %s\n", machine.host.c_str(),
              machine.cpu.c_str(), machine.cores, machine.load.c_str(), KRELSUB_BUILD_TYPE,
              machine.date_utc.c_str());
  CatchStopSignals();
  std::vector<Figure> figures;
  std::vector<std::string> ran;
  int failed = 0, not_known = 0;
  for (const std::string& name : wanted) {
    const BenchProgram* program = bench::FindProgram(name);
    if (smoke && program == nullptr) {
      std::printf("== %s: no smoke workload known to krelsub bench; not run\n", name.c_str());
      ++not_known;
      continue;
    }
    std::printf("== %s\n", name.c_str());
    const std::vector<std::string> none;
    const int status = RunGathering(folder + "/" + name + kSuffix,
                                    program == nullptr ? none
                                    : smoke            ? program->smoke_args
                                                       : program->full_args,
                                    &figures);
    if (status != 0) {
      std::fprintf(stderr, "krelsub bench: %s ended with status %d\n", name.c_str(), status);
      ++failed;
    } else {
      ran.push_back(name);
    }
    if (StopRequested()) return 130;
  }
  if (!figures.empty()) bench::PrintFigureTable(figures);
  if (!json_path.empty() &&
      !bench::WriteFiguresJson(json_path, machine, KRELSUB_BUILD_TYPE, ran, figures)) {
    std::fprintf(stderr, "krelsub bench: could not write %s: %s\n", json_path.c_str(),
                 std::strerror(errno));
    ++failed;
  }
  if (!plot_folder.empty()) {
    std::string error;
    const std::vector<std::string> charts = bench::WritePlots(plot_folder, figures, machine, &error);
    for (const std::string& chart : charts) std::printf("chart: %s\n", chart.c_str());
    if (!error.empty()) {
      std::fprintf(stderr, "krelsub bench: %s\n", error.c_str());
      ++failed;
    }
  }
  if (failed != 0) return 1;
  // A smoke run of nothing but benchmarks it has no workload for: the test
  // suite reports it as skipped, not as passed.
  return smoke && not_known > 0 && ran.empty() ? kNothingRunStatus : 0;
}

}  // namespace krelsub
