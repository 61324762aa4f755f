// A command's arguments read one at a time: options "--name VALUE" or
// "--name=VALUE" and plain words, in any order. Every refusal says what was
// wrong, in words a user can act on, and stops the reading.
//
//   ArgList args(argc, argv);
//   while (args.More()) {
//     if (args.Number("--rate", 0, 1'000'000, &rate)) continue;
//     if (!have_seconds && args.Word("SECONDS", 1, 3600, &seconds)) { ... continue; }
//     args.Unexpected();
//   }
//   if (args.failed()) ... args.error() ...
#pragma once

#include <cstdint>
#include <string>

namespace krelsub {

class ArgList {
 public:
  ArgList(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  // Whether an argument is left to read and nothing was refused yet.
  bool More() const { return !failed() && at_ < argc_; }
  // The argument to be read next (REQUIRES: More()).
  const char* Peek() const { return argv_[at_]; }

  // When the next argument is option `flag`, takes it with its value into
  // *value and returns true; a value that is missing, not a plain decimal
  // number or outside min..max is refused (true, with failed() set).
  bool Number(const char* flag, uint32_t min, uint32_t max, uint32_t* value);
  // The same for a text value of 1 to max_length bytes.
  bool Text(const char* flag, size_t max_length, std::string* value);
  // When the next argument is a plain word (no leading '-' followed by a
  // letter or '-'), takes it as the number called `name` (say "SECONDS"),
  // refusing it as Number does. False for an option.
  bool Word(const char* name, uint32_t min, uint32_t max, uint32_t* value);
  // Refuses the next argument: an unknown option or one word too many.
  void Unexpected();
  // Refuses with a text of the caller's.
  void Refuse(std::string text);

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // When the next argument is `flag` or "flag=...", takes it and sets
  // *value to its value text (nullptr when it is missing); else false.
  bool TakeOption(const char* flag, const char** value);
  void CheckNumber(const std::string& name, const char* text, uint32_t min, uint32_t max,
                   uint32_t* value);

  int argc_;
  const char* const* argv_;
  int at_ = 0;
  std::string error_;
};

}  // namespace krelsub
