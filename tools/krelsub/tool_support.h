// Small pieces the tool's commands share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace krelsub {

// Parses a decimal unsigned 32-bit number; false for anything else.
bool ParseUnsigned(const char* text, uint32_t* value);
// The library's message for a result code.
std::string ErrorText(int32_t code);
// Runs this executable again with `args` and waits; returns its exit status
// (1 when it could not be started or did not exit normally).
int RunSelf(std::initializer_list<const char*> args);

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNanos();
// A number with thousands separators: 1234567 -> "1,234,567".
std::string Grouped(uint64_t value);

// From now on SIGINT and SIGTERM only raise a flag, so a command can leave
// through its own clean-up. Blocking calls are interrupted (no SA_RESTART).
void CatchStopSignals();
// Whether SIGINT or SIGTERM arrived since CatchStopSignals.
bool StopRequested();

}  // namespace krelsub
