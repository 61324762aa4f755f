// `krelsub demo` run as `make demo` runs it, shorter and slower: a server
// and five subscriber processes, the caching one killed with SIGKILL and
// taken over by a new process with X_Reconnect. It would catch a library
// that loses or repeats values queued while no process held the caching
// subscription, drops the marks set meanwhile, gives the new process
// another handle, or leaves shared objects or files behind; and a demo
// whose summary no longer says so.
#include <signal.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = KRELSUB_PATH;

// The line of `out` that begins with `start` (after spaces), or "".
std::string LineStarting(const std::string& out, const std::string& start) {
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t text = line.find_first_not_of(' ');
    if (text != std::string::npos && line.compare(text, start.size(), start) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// Thousands separators (a comma between digits) out, for sscanf.
std::string Plain(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool separator = text[i] == ',' && i > 0 && i + 1 < text.size() &&
                           std::isdigit(static_cast<unsigned char>(text[i - 1])) != 0 &&
                           std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0;
    if (!separator) out.push_back(text[i]);
  }
  return out;
}

TEST(KrelsubDemo, KillsTheCacherAndItsHeirReadsEveryValueQueuedWhileItWasDown) {
  krel::test::ScopedIpcPrefix prefix;
  krel::test::ScopedTempDir temp;
  krel::test::ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
  // 2 s at 50,000 updates/s: the kill at 0.7 s, the reconnect at 1.2 s.
  const krel::test::ProgramResult run = krel::test::RunProgram(kTool, {"demo", "2", "50000"}, {},
                                                               60000);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\nall checks passed\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nkilled and reconnected: demo-cache\n"), std::string::npos) << run.out;

  double killed_s = 0, reconnected_s = 0;
  unsigned long queued_at_kill = 0;
  int handle = 0;
  const std::string kill_line = Plain(LineStarting(run.out, "killed (SIGKILL) at"));
  ASSERT_EQ(std::sscanf(kill_line.c_str(),
                        " killed (SIGKILL) at %lf s with %lu values queued; reconnected at %lf s "
                        "(handle %d, as before)",
                        &killed_s, &queued_at_kill, &reconnected_s, &handle),
            4)
      << run.out;
  EXPECT_GE(killed_s, 0.7);
  EXPECT_GE(reconnected_s, 1.2);
  EXPECT_LT(killed_s, reconnected_s);
  EXPECT_GT(queued_at_kill, 0u);
  // The handle the caching subscriber had when it subscribed.
  const std::string subscribed = LineStarting(run.out, "subscribed:");
  EXPECT_NE(subscribed.find("demo-cache (handle " + std::to_string(handle) + ")"),
            std::string::npos)
      << subscribed;

  unsigned long unread = 0, while_down = 0, after = 0;
  const std::string read_line = Plain(LineStarting(run.out, "read "));
  ASSERT_EQ(std::sscanf(read_line.c_str(), " read %lu %*s still queued from before the kill, %lu "
                                           "queued while it was down and %lu after,",
                        &unread, &while_down, &after),
            3)
      << read_line;
  // Half a second without a reader: values were queued for it meanwhile.
  EXPECT_GT(while_down, 0u);
  EXPECT_GT(after, 0u);
  EXPECT_NE(run.out.find("  each pair in order up to its last value queued\n"), std::string::npos)
      << run.out;
  EXPECT_NE(LineStarting(run.out, "collected all ").find("pairs changed since the kill"),
            std::string::npos)
      << run.out;

  // The table's columns are explained under it.
  for (const char* column : {"mask:", "pairs:", "expected:", "seen:", "wakes:", "collects:",
                             "reported:", "p50/p99 us:", "check:"}) {
    EXPECT_NE(run.out.find(column), std::string::npos) << column;
  }

  EXPECT_TRUE(prefix.Leftovers().empty());
  EXPECT_TRUE(fs::is_empty(temp.path())) << "the demo's folder was left in " << temp.path();
}

// The processes of group `group` that still run, as "PID STATE NAME". A
// zombie has ended: one orphaned by a killed process (a sanitizer's tracer,
// say) waits for init to reap it, which a container's init may never do.
std::vector<std::string> RunningInGroup(pid_t group) {
  std::vector<std::string> running;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0, process_group = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &parent, &process_group) != 3) {
      continue;
    }
    if (process_group == group && state != 'Z') {
      running.push_back(name + " " + state + " " + text.substr(0, close + 1));
    }
  }
  return running;
}

// Ctrl-C on a terminal reaches the demo and every subscriber process it
// started. Before the caching subscriber is killed, while it is down or
// being taken over, and twice in a row: each time the demo must stop its
// processes, report what it measured as interrupted, pass the checks it
// made, exit with 130 and leave no process, shared object or file behind.
TEST(KrelsubDemo, CtrlCStopsTheRunAndReportsWhatItMeasured) {
  struct Case {
    const char* when;
    const char* seconds;
    int delay_ms;  // after the subscribers are ready
    int signals;
  };
  // 4 s: the kill at 1.4 s, the reconnect at 2.4 s.
  const Case cases[] = {
      {"before the kill", "30", 300, 1},
      {"while the cacher is down", "4", 1900, 1},
      {"twice", "30", 300, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    krel::test::ScopedIpcPrefix prefix;
    krel::test::ScopedTempDir temp;
    krel::test::ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
    krel::test::ProgramLimits limits;
    limits.own_process_group = true;
    krel::test::ProgramProcess demo(kTool, {"demo", c.seconds, "20000"}, limits);
    std::string out;
    for (std::string line = demo.ReadLine(20000); !line.empty(); line = demo.ReadLine(20000)) {
      out += line + "\n";
      if (line.find("subscribed:") != std::string::npos) break;
    }
    ASSERT_NE(out.find("subscribed:"), std::string::npos) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
    for (int i = 0; i < c.signals; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      demo.SignalGroup(SIGINT);
    }
    std::string rest, err;
    demo.ReadToEnd(&rest, &err, 60000);
    out += rest;
    EXPECT_EQ(demo.Wait(60000), 130) << out << err;
    EXPECT_NE(out.find("\nINTERRUPTED (Ctrl-C) after "), std::string::npos) << out;
    // Neither a failed check nor a row marked FAILED (the legend names it).
    EXPECT_EQ(out.find("FAILED:"), std::string::npos) << out << err;
    EXPECT_EQ(out.find("  FAILED\n"), std::string::npos) << out << err;
    EXPECT_EQ(out.find("ended with status"), std::string::npos) << out;
    EXPECT_NE(out.find("of the interrupted run"), std::string::npos) << out;
    // What it measured: the server's line and a row per subscriber.
    EXPECT_NE(LineStarting(out, "server ").find(" updates in "), std::string::npos) << out;
    EXPECT_NE(LineStarting(out, "demo-cache "), "") << out;
    EXPECT_EQ(RunningInGroup(demo.pid()), std::vector<std::string>{})
        << "processes outlived the demo";
    EXPECT_EQ(prefix.Leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(temp.path())) << "the demo's folder was left in " << temp.path();
  }
}

}  // namespace
