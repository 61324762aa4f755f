/*
 * Reads arguments from left to right through one cursor and one error text. A method that does not
 * recognise the next argument returns false and leaves the cursor alone, so callers can try
 * several in turn; true means the argument was taken, even if its value was refused. A refusal
 * makes More() false, which ends the caller's loop and turns later reads into no-ops.
 */
#include "logic/arg_list.h"

#include <cstring>

#include "logic/number_text.h"

namespace krelsub {
namespace {

// "-5" is a negative number a user meant as a word; "-x" and "--x" are
// options.
bool LooksLikeOption(const char* text) {
  // A lone "-" and an empty argument count as words, not options.
  return text[0] == '-' && text[1] != '\0' && (text[1] < '0' || text[1] > '9');
}

}  // namespace

// Reads argv_[at_] unchecked, so callers must have tested More() first.
bool ArgList::TakeOption(const char* flag, const char** value) {
  const char* arg = argv_[at_];
  const size_t length = std::strlen(flag);
  if (std::strncmp(arg, flag, length) != 0) return false;
  if (arg[length] == '=') {
    *value = arg + length + 1;
    ++at_;
    return true;
  }
  // The comparison above matches only a prefix; without this test "--rate" would also accept
  // "--rates".
  if (arg[length] != '\0') return false;
  // The next argument is taken as the value whatever it looks like, so in "--rate --json" the
  // value is "--json".
  ++at_;
  *value = at_ < argc_ ? argv_[at_++] : nullptr;
  return true;
}

void ArgList::CheckNumber(const std::string& name, const char* text, uint32_t min, uint32_t max,
                          uint32_t* value) {
  // Parsed into a local first, so a refused number leaves the caller's default in place.
  uint32_t parsed = 0;
  if (!ParseUnsigned(text, &parsed) || parsed < min || parsed > max) {
    error_ = name + " must be a whole number from " + Grouped(min) + " to " + Grouped(max) +
             ", not '" + text + "'";
    return;
  }
  *value = parsed;
}

bool ArgList::Number(const char* flag, uint32_t min, uint32_t max, uint32_t* value) {
  if (!More()) return false;
  const char* text = nullptr;
  if (!TakeOption(flag, &text)) return false;
  if (text == nullptr) {
    error_ = std::string(flag) + " needs a number";
  } else {
    CheckNumber(flag, text, min, max, value);
  }
  return true;
}

bool ArgList::Text(const char* flag, size_t max_length, std::string* value) {
  if (!More()) return false;
  const char* text = nullptr;
  if (!TakeOption(flag, &text)) return false;
  if (text == nullptr || *text == '\0') {
    error_ = std::string(flag) + " needs a value";
  } else if (std::strlen(text) > max_length) {
    error_ = std::string(flag) + " takes at most " + Grouped(max_length) + " bytes, not " +
             Grouped(std::strlen(text));
  } else {
    *value = text;
  }
  return true;
}

bool ArgList::Word(const char* name, uint32_t min, uint32_t max, uint32_t* value) {
  if (!More() || LooksLikeOption(argv_[at_])) return false;
  CheckNumber(name, argv_[at_++], min, max, value);
  return true;
}

// The cursor stays where it is; the error text is what stops a caller looping on More().
void ArgList::Unexpected() {
  if (!More()) return;
  const char* arg = argv_[at_];
  error_ = LooksLikeOption(arg) ? std::string("unknown option '") + arg + "'"
                                : std::string("unexpected argument '") + arg + "'";
}

void ArgList::Refuse(std::string text) { error_ = std::move(text); }

}  // namespace krelsub
