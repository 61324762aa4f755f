/*
 * Turns tab-separated benchmark output into Figure records, and reports them as a console table or
 * a JSON document. ParseFigureLine splits a line and checks its shape and both numbers before it
 * gives a Figure. The table and JSON writers then take the gathered vector and sort each figure
 * into one of three cases: no peer, peer not measured, peer measured. DescribeMachine reads the
 * host's details from the system at the moment it is called, so the load it records is the load at
 * that time.
 */
#include "bench_figures.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace krelsub::bench {
namespace {

// Empty fields between tabs are kept, but getline yields nothing after a final tab, so "a\t\tb"
// gives three parts and "a\t" gives one.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, '\t')) parts.push_back(part);
  return parts;
}

// The whole text must be a number: strtod stops at the first character it cannot use, so "12us"
// leaves end at 'u' and is refused. The empty check is needed because strtod leaves end on the
// terminator there too.
bool ParseNumber(const std::string& text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0';
}

// A JSON string: the figure names are ours, but a host name may hold
// anything.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string FirstLineWith(const char* path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line. For "model name\t: X" the result is "X": what follows the first
    // colon, less its leading spaces.
    if (line.compare(0, key.size(), key) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return line;
    size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    return line.substr(start);
  }
  return "";
}

}  // namespace

std::optional<Figure> ParseFigureLine(const std::string& line) {
  const std::vector<std::string> parts = SplitTabs(line);
  // The count is checked first, so the indexes up to 6 below are in range. A line that fails here
  // or in the number checks is not a figure, and RunGathering prints it as ordinary output.
  if (parts.size() != 7 || parts[0] != "figure") return std::nullopt;
  Figure f;
  f.group = parts[1];
  f.label = parts[2];
  f.unit = parts[4];
  f.peer = parts[5];
  if (!ParseNumber(parts[3], &f.value) || !ParseNumber(parts[6], &f.peer_value)) {
    return std::nullopt;
  }
  return f;
}

Machine DescribeMachine() {
  Machine m;
  // Zero filled and passed one byte short, so the name is terminated even when gethostname cuts it
  // or fails.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  m.host = host;
  m.cpu = FirstLineWith("/proc/cpuinfo", "model name");
  utsname names{};
  if (uname(&names) == 0) m.kernel = std::string(names.sysname) + " " + names.release;
  m.cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  const std::time_t now = std::time(nullptr);
  char date[32];
  // gmtime, not localtime, because the format ends in Z. WritePlots relies on the date being the
  // first 10 characters.
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  m.date_utc = date;
  std::ifstream load("/proc/loadavg");
  std::getline(load, m.load);
  return m;
}

void PrintFigureTable(const std::vector<Figure>& figures) {
  std::printf("\n%-30s %-38s %12s %-10s %-38s %12s %8s\n", "figure", "run", "value", "unit",
              "peer", "peer value", "ratio");
  for (const Figure& f : figures) {
    std::printf("%-30s %-38s %12.4g %-10s %-38s ", f.group.c_str(), f.label.c_str(), f.value,
                f.unit.c_str(), f.HasPeer() ? f.peer.c_str() : "none");
    // With value 10 and peer value 4 this prints 2.50x. A peer that is named but has no positive
    // value shows as "skipped", and a figure without a peer shows "-".
    if (f.PeerMeasured()) {
      std::printf("%12.4g %7.2fx\n", f.peer_value, f.Ratio());
    } else {
      std::printf("%12s %8s\n", f.HasPeer() ? "skipped" : "-", "-");
    }
  }
}

bool WriteFiguresJson(const std::string& path, const Machine& machine, const char* build_type,
                      const std::vector<std::string>& programs,
                      const std::vector<Figure>& figures) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  std::fprintf(out, "{\n  \"machine\": {\"host\": %s, \"cpu\": %s, \"cores\": %d, \"kernel\": %s, "
                    "\"load_average\": %s},\n",
               Quoted(machine.host).c_str(), Quoted(machine.cpu).c_str(), machine.cores,
               Quoted(machine.kernel).c_str(), Quoted(machine.load).c_str());
  std::fprintf(out, "  \"date_utc\": %s,\n  \"build_type\": %s,\n  \"programs\": [",
               Quoted(machine.date_utc).c_str(), Quoted(build_type).c_str());
  for (size_t i = 0; i < programs.size(); ++i) {
    // The separator goes before each item but the first, as JSON allows no trailing comma.
    std::fprintf(out, "%s%s", i ? ", " : "", Quoted(programs[i]).c_str());
  }
  std::fprintf(out, "],\n  \"figures\": [");
  for (size_t i = 0; i < figures.size(); ++i) {
    const Figure& f = figures[i];
    std::fprintf(out, "%s\n    {\"figure\": %s, \"run\": %s, \"value\": %.6g, \"unit\": %s, ",
                 i ? "," : "", Quoted(f.group).c_str(), Quoted(f.label).c_str(), f.value,
                 Quoted(f.unit).c_str());
    // HasPeer is tested before PeerMeasured, which is false in both of the first two cases. All
    // three write the same peer, peer_value and ratio keys, with null for what is not known.
    if (!f.HasPeer()) {
      std::fprintf(out, "\"peer\": null, \"peer_value\": null, \"ratio\": null}");
    } else if (!f.PeerMeasured()) {
      std::fprintf(out, "\"peer\": %s, \"peer_value\": null, \"ratio\": null, "
                        "\"peer_skipped\": \"not installed\"}",
                   Quoted(f.peer).c_str());
    } else {
      std::fprintf(out, "\"peer\": %s, \"peer_value\": %.6g, \"ratio\": %.4f}",
                   Quoted(f.peer).c_str(), f.peer_value, f.Ratio());
    }
  }
  std::fprintf(out, "\n  ]\n}\n");
  // Output is buffered, so a full disk may show only when fclose flushes it; its result decides
  // success.
  return std::fclose(out) == 0;
}

}  // namespace krelsub::bench
