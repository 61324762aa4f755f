// Two kinds of chart, written as SVG that a browser opens as it is:
// grouped bars (one group per category, one bar per series) and lines
// (one line per series over numeric x values). Both draw the y axis on a
// log scale, since the figures they show span decades.
#pragma once

#include <string>
#include <vector>

namespace krelsub::bench {

struct Series {
  std::string name;
  // one value per category (bars) or per x (lines); <= 0: none
  std::vector<double> values;
};

struct Chart {
  std::string title;
  std::string y_unit;
  std::vector<std::string> categories;  // bars: the groups; lines: the x labels
  std::vector<Series> series;
};

// The SVG text of the chart as grouped bars.
std::string BarChartSvg(const Chart& chart);
// The SVG text of the chart as lines, the categories evenly spaced on x.
std::string LineChartSvg(const Chart& chart);

}  // namespace krelsub::bench
