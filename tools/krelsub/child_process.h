// Processes the tool starts from itself: fork + exec of /proc/self/exe with
// a command of this tool, the child's standard output a pipe to us.
//
// A child never keeps the parent's other descriptors (so it cannot hold
// locks that the library's descriptors carry) and dies with the parent, so
// an interrupted run leaves no process behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krelsub {

class ToolChild {
 public:
  ToolChild() = default;
  ~ToolChild();  // kills a child still running and reaps it
  ToolChild(ToolChild&& other) noexcept;
  ToolChild& operator=(ToolChild&&) = delete;
  ToolChild(const ToolChild&) = delete;
  ToolChild& operator=(const ToolChild&) = delete;

  // Starts `krelsub ARGS...`; false when the pipe or fork failed.
  bool Start(const std::vector<std::string>& args);
  // One line of output without its newline; nothing at end of output or
  // when deadline_ns (CLOCK_MONOTONIC) passes first. With a deadline that
  // has passed already, only what the pipe holds now is read.
  std::optional<std::string> ReadLine(int64_t deadline_ns);
  // Whether the output has ended (the child closed it, or ended).
  bool OutputEnded() const { return out_fd_ < 0; }
  // The rest of the output up to its end; false when the deadline passed.
  bool ReadToEnd(int64_t deadline_ns, std::string* out);
  // The exit status, 128 + signal for a child a signal ended, or -1 when
  // the deadline passed (the child is then killed).
  int Wait(int64_t deadline_ns);
  // Ends a running child with SIGKILL and reaps it.
  void Kill();
  // Whether the child has ended; one that has is reaped, so that Wait
  // gives its status at once.
  bool Ended();

  pid_t pid() const { return pid_; }

 private:
  // Reads what is there into pending_, waiting for it until deadline_ns;
  // false at end of output, error or deadline.
  bool Fill(int64_t deadline_ns);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string pending_;
};

}  // namespace krelsub
