#include "progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace krelsub {

ProgressLine::ProgressLine() : terminal_(isatty(STDOUT_FILENO) != 0) {}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Show(const std::string& text) {
  if (terminal_) {
    // Back to the line's start, then clear what a longer text left.
    std::printf("\r%s\033[K", text.c_str());
    open_ = true;
  } else {
    std::printf("%s\n", text.c_str());
  }
  std::fflush(stdout);
}

void ProgressLine::Finish() {
  if (!open_) return;
  std::printf("\n");
  std::fflush(stdout);
  open_ = false;
}

}  // namespace krelsub
