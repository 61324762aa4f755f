/*
 * Writes a subscriber's report as lines of a key and its value, and reads such text back. Writer
 * and reader must agree on the keys: the reader refuses a key it does not know, and takes the text
 * as complete only when it meets the closing "end" line. Lists are numbers separated by single
 * spaces.
 */
#include "logic/subscriber_report.h"

#include <charconv>
#include <sstream>

namespace krelsub::demo {
namespace {

template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // The whole text must be used up: "12x" stops after 12 and fails, as does a number too large for
  // T.
  return error == std::errc{} && end == text.data() + text.size();
}

// Splits on single spaces; an empty rest gives no items.
std::vector<std::string_view> Words(std::string_view rest) {
  std::vector<std::string_view> words;
  while (!rest.empty()) {
    // Two spaces in a row give an empty word, which ParseNumber then refuses; one trailing space
    // gives none.
    const size_t space = rest.find(' ');
    words.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return words;
}

template <typename T>
bool ParseList(std::string_view rest, std::vector<T>* values) {
  // Clearing first means that a repeated key replaces the list instead of adding to it.
  values->clear();
  for (std::string_view word : Words(rest)) {
    T value{};
    if (!ParseNumber(word, &value)) return false;
    values->push_back(value);
  }
  return true;
}

template <typename T>
void AppendList(std::ostringstream& out, const char* key, const std::vector<T>& values) {
  out << key;
  // The space comes before each number, so an empty list is the key alone, which ParseReport reads
  // back as empty.
  for (const T& v : values) out << ' ' << v;
  out << '\n';
}

}  // namespace

std::string FormatReport(const SubscriberReport& r) {
  std::ostringstream out;
  out << "wakes " << r.wakes << '\n'
      << "timeouts " << r.timeouts << '\n'
      << "collects " << r.collects << '\n'
      << "unwoken " << r.unwoken_collects << '\n'
      << "reported " << r.reported_pairs << '\n'
      << "foreign " << r.foreign_pairs << '\n'
      << "bad-codes " << r.bad_codes << '\n';
  AppendList(out, "latency", r.latencies_ns);
  out << "seen " << r.seen_hex << '\n'
      << "cache-read " << r.cache_read << '\n'
      << "cache-faults " << r.cache_faults << '\n';
  // The fault text is the rest of its line, so it must not hold a newline.
  std::string fault = r.first_cache_fault;
  // A newline left in would cut the fault text short, and ParseReport would take what follows it
  // for a key.
  for (char& c : fault) {
    if (c == '\n') c = ' ';
  }
  out << "cache-fault " << fault << '\n';
  AppendList(out, "cache-first", r.cache_first);
  AppendList(out, "cache-last", r.cache_last);
  out << "end\n";
  return out.str();
}

std::optional<SubscriberReport> ParseReport(std::string_view text) {
  // A key that does not appear leaves its field at the default and is not an error.
  SubscriberReport r;
  bool ended = false;
  while (!text.empty() && !ended) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // Only the first space splits the line, so the fault text keeps its own spaces.
    const size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    bool ok = true;
    if (key == "wakes") ok = ParseNumber(rest, &r.wakes);
    else if (key == "timeouts") ok = ParseNumber(rest, &r.timeouts);
    else if (key == "collects") ok = ParseNumber(rest, &r.collects);
    else if (key == "unwoken") ok = ParseNumber(rest, &r.unwoken_collects);
    else if (key == "reported") ok = ParseNumber(rest, &r.reported_pairs);
    else if (key == "foreign") ok = ParseNumber(rest, &r.foreign_pairs);
    else if (key == "bad-codes") ok = ParseNumber(rest, &r.bad_codes);
    else if (key == "latency") ok = ParseList(rest, &r.latencies_ns);
    else if (key == "seen") r.seen_hex = std::string(rest);
    else if (key == "cache-read") ok = ParseNumber(rest, &r.cache_read);
    else if (key == "cache-faults") ok = ParseNumber(rest, &r.cache_faults);
    else if (key == "cache-fault") r.first_cache_fault = std::string(rest);
    else if (key == "cache-first") ok = ParseList(rest, &r.cache_first);
    else if (key == "cache-last") ok = ParseList(rest, &r.cache_last);
    else if (key == "end" && rest.empty()) ended = true;
    else ok = false;
    if (!ok) return std::nullopt;
  }
  // A text cut off early is refused here: "wakes 123" cut to "wakes 12" still parses as a number,
  // and only the absent "end" line shows the loss.
  if (!ended) return std::nullopt;
  return r;
}

}  // namespace krelsub::demo
