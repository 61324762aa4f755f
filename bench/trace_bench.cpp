// What a trace call costs, next to the system calls it is measured against.
//
// Three states of the logger, each with a peer run in the same process:
//   level off, logger initialised     vs  one clock_gettime (the cheapest
//                                         thing that reaches the kernel's
//                                         clock page)
//   level off, KREL_LOGS_PATH unset   vs  the same call with the logger
//     (a fresh installation: no          initialised, and one clock_gettime
//      system call, three loads)
//   level on, line written            vs  fopen + fprintf + fclose of a
//                                         line of the same length
// After the table, the ratio of each trace figure to its peer, and the share
// of a written line that goes to looking up the user's name.
// --json prints Google Benchmark's JSON instead of the table.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "diag/QvDebugLogger.h"
#include "ratio_report.h"

namespace {

struct Setup {
  std::string folder;
  std::string registry_off;  // this executable's key with both levels off
  std::string registry_on;   // both levels on
  std::string logs;
};

Setup g_setup;

void WriteRegistry(const std::string& path, const char* level) {
  const std::string exe = krel::QvDebugLogger::ExecutableBaseName(
      std::filesystem::read_symlink("/proc/self/exe").string());
  std::ofstream out(path, std::ios::trunc);
  // Other keys first, so that the look-up is not trivially the only entry.
  for (int i = 0; i < 20; ++i) out << "[SOFTWARE\\Other\\Key" << i << "]\nErrors=ON\n";
  out << "[SOFTWARE\\Brenmark\\Krelium\\17.0\\group200\\Subscriptions\\Logging\\" << exe
      << "]\nErrors=" << level << "\nInformation=" << level << "\n";
}

void Prepare() {
  char folder[] = "/tmp/krel_trace_benchXXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  g_setup.folder = folder;
  g_setup.registry_off = g_setup.folder + "/off.ini";
  g_setup.registry_on = g_setup.folder + "/on.ini";
  g_setup.logs = g_setup.folder + "/logs";
  std::filesystem::create_directory(g_setup.logs);
  WriteRegistry(g_setup.registry_off, "off");
  WriteRegistry(g_setup.registry_on, "ON");
  ::unsetenv("TALVEN_GROUP_NAME");
  ::unsetenv("KRELIUM_VERSION");
  // Let the files' time stamps age, so that the registry image is trusted.
  ::usleep(100 * 1000);
}

const char kText[] = "Entering X_GetChangedFields";

void BM_TraceOff_Initialised(benchmark::State& state) {
  ::setenv("KREL_REGISTRY_FILE", g_setup.registry_off.c_str(), 1);
  ::setenv("KREL_LOGS_PATH", g_setup.logs.c_str(), 1);
  krel::QvDebugLogger logger;
  logger.Init();
  if (!logger.IsInitialized()) state.SkipWithError("logger did not initialise");
  for (auto _ : state) logger.Information(kText);
}
BENCHMARK(BM_TraceOff_Initialised);

void BM_Peer_ClockGettime(benchmark::State& state) {
  timespec now{};
  for (auto _ : state) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_Peer_ClockGettime);

void BM_TraceOff_LogsPathUnset(benchmark::State& state) {
  ::setenv("KREL_REGISTRY_FILE", g_setup.registry_off.c_str(), 1);
  ::unsetenv("KREL_LOGS_PATH");
  krel::QvDebugLogger logger;
  for (auto _ : state) logger.Information(kText);
  if (logger.IsInitialized()) state.SkipWithError("logger initialised without a log folder");
}
BENCHMARK(BM_TraceOff_LogsPathUnset);

void BM_TraceOn_LineWritten(benchmark::State& state) {
  ::setenv("KREL_REGISTRY_FILE", g_setup.registry_on.c_str(), 1);
  ::setenv("KREL_LOGS_PATH", g_setup.logs.c_str(), 1);
  krel::QvDebugLogger logger;
  logger.Init();
  if (!logger.IsLevelOn(krel::QvDebugLogger::kInformation)) {
    state.SkipWithError("information level is off");
  }
  for (auto _ : state) logger.Information(kText);
  std::filesystem::remove(logger.LogFile());
}
BENCHMARK(BM_TraceOn_LineWritten);

void BM_Peer_FopenFprintfFclose(benchmark::State& state) {
  const std::string path = g_setup.logs + "/peer.log";
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
      state.SkipWithError("cannot open the peer's file");
      break;
    }
    std::fprintf(file, "%s (%d) %02d/%02d/%04d %02d:%02d:%02d.%03d %s: %s\n", "root", 4242, 3, 14,
                 2024, 9, 26, 53, 589, kText, "S_OK");
    std::fclose(file);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_Peer_FopenFprintfFclose);

// Part of the written line's cost: the user-name lookup alone.
void BM_Part_UserNameLookup(benchmark::State& state) {
  passwd entry{};
  passwd* found = nullptr;
  char scratch[2048];
  for (auto _ : state) {
    benchmark::DoNotOptimize(::getpwuid_r(::geteuid(), &entry, scratch, sizeof scratch, &found));
  }
}
BENCHMARK(BM_Part_UserNameLookup);

}  // namespace

int main(int argc, char** argv) {
  const int status = krel::bench::RunWithRatios(
      argc, argv,
      {{"BM_TraceOff_Initialised", "BM_Peer_ClockGettime"},
       {"BM_TraceOff_LogsPathUnset", "BM_Peer_ClockGettime"},
       {"BM_TraceOff_LogsPathUnset", "BM_TraceOff_Initialised"},
       {"BM_TraceOn_LineWritten", "BM_Peer_FopenFprintfFclose"},
      },
      Prepare);
  std::filesystem::remove_all(g_setup.folder);
  return status;
}
