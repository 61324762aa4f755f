// The figures a process benchmark hands `krelsub bench`: with --figures it
// prints, after its own table, one tab-separated line per figure,
//   figure GROUP LABEL VALUE UNIT PEER PEER_VALUE
// (PEER "-" and PEER_VALUE 0 when the figure has no peer; PEER_VALUE 0 with
// a peer named: the peer was skipped). The tool gathers these lines into
// its table, its JSON document and its charts.
#pragma once

#include <cstdio>
#include <string>

namespace krel::bench {

inline void PrintFigure(const std::string& group, const std::string& label, double value,
                        const char* unit, const std::string& peer = "-",
                        double peer_value = 0.0) {
  std::printf("figure\t%s\t%s\t%.6g\t%s\t%s\t%.6g\n", group.c_str(), label.c_str(), value, unit,
              peer.c_str(), peer_value);
}

}  // namespace krel::bench
