/*
 * Runs the test executable again as a child process and, on the child's side, turns its arguments
 * back into a call of a registered function. The parent puts the entry name and its arguments
 * after a marker argument, and RunChildModeIfAsked looks that name up in the registry filled
 * during static initialization. From then on the child reports through lines on standard output
 * and through its exit status. The remaining helpers serve children that wait for SIGTERM and
 * contenders that act at one shared moment.
 */
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace krel::test {
namespace {

// Built on first use, so registrations made by other files' static initializers find a live map
// whatever order those files start in.
std::map<std::string, ChildMain>& Registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

// This binary's arguments in child mode, running `name` with `args`.
std::vector<std::string> ChildArguments(const std::string& name,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--krel-child", name};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

bool RegisterChildMain(const char* name, ChildMain entry) {
  Registry()[name] = entry;
  return true;
}

bool RunChildModeIfAsked(int argc, char** argv, int* exit_code) {
  if (argc < 3 || std::strcmp(argv[1], "--krel-child") != 0) return false;
  auto it = Registry().find(argv[2]);
  if (it == Registry().end()) {
    // Still answers true: child mode was asked for, so the caller gets 99 as the exit code instead
    // of taking this for an ordinary test run.
    std::fprintf(stderr, "unknown child entry %s\n", argv[2]);
    *exit_code = 99;
    return true;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  *exit_code = it->second(args);
  std::fflush(stdout);
  return true;
}

ChildProcess::ChildProcess(const std::string& name, const std::vector<std::string>& args)
    : process_("/proc/self/exe", ChildArguments(name, args), ProgramLimits{},
               ErrorOutput::kTests) {}

std::string ChildProcess::ReadAll(int timeout_ms) {
  std::string out, err;
  process_.ReadToEnd(&out, &err, timeout_ms);
  return out;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

sigset_t BlockTerm() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Only the calling thread's mask changes, and threads it starts later inherit it, so this
  // belongs before any of them is started.
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  return term;
}

void AwaitTerm(const sigset_t& term) {
  int signal_number = 0;
  sigwait(&term, &signal_number);
}

int64_t MomentSoon() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 300000000;
}

void SpinUntil(int64_t moment) {
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec >= moment) return;
  }
}

ContestResult Contest(const std::string& entry, const std::string& name, int count,
                      int32_t refusal) {
  // Computed once, before the first start, so that all contenders aim at the same instant.
  const std::string moment = std::to_string(MomentSoon());
  std::vector<std::unique_ptr<ChildProcess>> contenders;
  for (int i = 0; i < count; ++i) {
    contenders.push_back(
        std::make_unique<ChildProcess>(entry, std::vector<std::string>{name, moment}));
  }
  ContestResult result;
  for (auto& child : contenders) {
    const std::string line = child->ReadLine();
    // Any other line, including the empty one of a timeout, counts on neither side, so the two
    // counts may add up to less than `count`.
    if (line == "0") ++result.succeeded;
    if (line == std::to_string(refusal)) ++result.refused;
    EXPECT_EQ(child->Wait(), 0) << entry;
  }
  return result;
}

int RunChild(const std::string& name, const std::vector<std::string>& args) {
  ChildProcess child(name, args);
  return child.Wait();
}

int32_t HandleOf(ChildProcess& child) {
  const std::string line = child.ReadLine();
  // A prefix test: "handle 12" passes, and the text from position 7 gives 12.
  if (line.rfind("handle ", 0) != 0) return -1;
  return std::stoi(line.substr(7));
}

}  // namespace krel::test
