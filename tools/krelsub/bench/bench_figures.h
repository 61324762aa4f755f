// The figures `krelsub bench` gathers from the benchmarks' figure lines,
// and the JSON document it writes of them: the machine, its cores and
// load, the build type, and every figure with its unit, its peer's figure
// and the ratio.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace krelsub::bench {

struct Figure {
  std::string group;  // "e2e latency p50", "throughput", ...
  std::string label;  // "default/shared/8"
  double value = 0;
  std::string unit;
  std::string peer;  // "-" when the figure has no peer
  double peer_value = 0;  // 0: the peer was skipped (or there is none)

  bool HasPeer() const { return peer != "-"; }
  bool PeerMeasured() const { return HasPeer() && peer_value > 0; }
  double Ratio() const { return PeerMeasured() ? value / peer_value : 0; }
};

// One figure line ("figure\tGROUP\tLABEL\tVALUE\tUNIT\tPEER\tPEER_VALUE");
// nothing for any other line.
std::optional<Figure> ParseFigureLine(const std::string& line);

// The machine the figures were measured on.
struct Machine {
  std::string host, cpu, kernel, date_utc, load;
  int cores = 0;
};
Machine DescribeMachine();

// The table printed after the runs: every figure, its peer and the ratio.
void PrintFigureTable(const std::vector<Figure>& figures);

// The JSON document; false when the file could not be written.
bool WriteFiguresJson(const std::string& path, const Machine& machine, const char* build_type,
                      const std::vector<std::string>& programs, const std::vector<Figure>& figures);

}  // namespace krelsub::bench
