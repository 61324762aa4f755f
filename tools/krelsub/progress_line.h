// A progress line: rewritten in place on a terminal, one plain line per
// update otherwise (so a log or a pipe gets readable lines).
#pragma once

#include <string>

namespace krelsub {

class ProgressLine {
 public:
  ProgressLine();
  ~ProgressLine();  // ends a line left open on the terminal
  void Show(const std::string& text);
  bool terminal() const { return terminal_; }
  // Ends the line on a terminal; nothing otherwise.
  void Finish();

 private:
  bool terminal_;
  bool open_ = false;
};

}  // namespace krelsub
