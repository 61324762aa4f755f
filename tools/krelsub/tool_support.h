// Small pieces the tool's commands share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "logic/number_text.h"

namespace krelsub {

// The library's message for a result code.
std::string ErrorText(int32_t code);
// Writes "krelsub COMMAND: WHAT: CODE "TEXT"" to standard error; for the
// code of an attach that found no region, says so and what to check.
void PrintFailure(const char* command, const char* what, int32_t code);
// Runs this executable again with `args` and waits; returns its exit status
// (1 when it could not be started or did not exit normally).
int RunSelf(std::initializer_list<const char*> args);
// Runs the program at `path` (a name without '/' is looked up in PATH)
// with `args` and waits; its exit status, 128 + the signal that ended it,
// or 127 when it could not be started.
int RunProgram(const std::string& path, const std::vector<std::string>& args);

// The system's page size.
uint32_t PageSize();

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNanos();

// From now on SIGINT and SIGTERM only raise a flag, so a command can leave
// through its own clean-up. Blocking calls are interrupted (no SA_RESTART).
void CatchStopSignals();
// Whether SIGINT or SIGTERM arrived since CatchStopSignals.
bool StopRequested();
// How many of them arrived (a second Ctrl-C may mean "now").
int StopSignalCount();

// The exit status of a command ended by Ctrl-C, as a shell reports one.
inline constexpr int kInterruptedStatus = 130;

}  // namespace krelsub
