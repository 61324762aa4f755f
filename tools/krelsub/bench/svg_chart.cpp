/*
 * Builds a chart as one SVG string, in the same order for both kinds. A LogAxis is fitted to the
 * positive values, Frame writes the opening tag, grid, axes and legend, and the chart function
 * adds its marks and closes the tag. Frame leaves the svg element open, so its caller must end it.
 * Marks and grid lines take their height from the same LogAxis, which keeps them in line. Values
 * of zero or less have no logarithm and are left out throughout.
 */
#include "svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace krelsub::bench {
namespace {

constexpr double kWidth = 760, kHeight = 420;
// The margins leave a plot area from x 80 to 580 and from y 40 to 360. The wide right margin holds
// the legend.
constexpr double kLeft = 80, kRight = 180, kTop = 40, kBottom = 60;
// Picked by series index modulo 8 for both legend and marks, so the two agree; a ninth series gets
// the first colour again.
const char* const kColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                "#9467bd", "#8c564b", "#e377c2", "#7f7f7f"};

// For text between tags only: quotes pass unchanged, so the result must not be put inside an
// attribute.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// Output is cut at 159 characters, so titles, names and units are appended to the result and not
// passed through here.
std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  return text;
}

// The decades the values span, at least one.
struct LogAxis {
  double low = 0, high = 1;  // log10 bounds

  // Values 3 and 2500 give the bounds 0 and 4. If all are 100, both logarithms are 2 and high is
  // raised to 3, so that Y never divides by zero.
  explicit LogAxis(const Chart& chart) {
    double lo = 1e300, hi = 0;
    for (const Series& s : chart.series) {
      for (double v : s.values) {
        if (v > 0) lo = std::min(lo, v), hi = std::max(hi, v);
      }
    }
    // Without a positive value the axis falls back to 1 to 10, which keeps log10 away from the
    // starting values.
    if (hi <= 0) lo = 1, hi = 10;
    low = std::floor(std::log10(lo));
    high = std::max(low + 1, std::ceil(std::log10(hi)));
  }
  // SVG y grows downwards, so the height is taken off the bottom edge. With bounds 0 and 4, the
  // value 100 lies at 360 - 2/4 * 320 = 200. The value must be above zero.
  double Y(double value) const {
    const double plot = kHeight - kTop - kBottom;
    return kHeight - kBottom - (std::log10(value) - low) / (high - low) * plot;
  }
};

std::string Frame(const Chart& chart, const LogAxis& axis) {
  std::string svg = Format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" "
                           "height=\"%.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
                           kWidth, kHeight);
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += Format("<text x=\"%.0f\" y=\"22\" font-size=\"15\">", kLeft) + Escaped(chart.title) +
         "</text>\n";
  for (double d = axis.low; d <= axis.high + 1e-9; d += 1) {
    const double y = axis.Y(std::pow(10, d));
    svg += Format("<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n",
                  kLeft, y, kWidth - kRight, y);
    svg += Format("<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">1e%.0f</text>\n", kLeft - 6,
                  y + 4, d);
  }
  svg += Format("<text x=\"16\" y=\"%.0f\" transform=\"rotate(-90 16 %.0f)\" "
                "text-anchor=\"middle\">",
                kHeight / 2, kHeight / 2) +
         Escaped(chart.y_unit) + " (log scale)</text>\n";
  svg += Format("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/>\n",
                kLeft, kTop, kLeft, kHeight - kBottom);
  svg += Format("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/>\n",
                kLeft, kHeight - kBottom, kWidth - kRight, kHeight - kBottom);
  for (size_t s = 0; s < chart.series.size(); ++s) {
    const double y = kTop + 10 + 20 * static_cast<double>(s);
    svg += Format("<rect x=\"%.0f\" y=\"%.0f\" width=\"12\" height=\"12\" ",
                  kWidth - kRight + 14, y - 10) +
           "fill=\"" + kColours[s % 8] + "\"/>";
    svg += Format("<text x=\"%.0f\" y=\"%.0f\">", kWidth - kRight + 32, y) +
           Escaped(chart.series[s].name) + "</text>\n";
  }
  return svg;
}

}  // namespace

std::string BarChartSvg(const Chart& chart) {
  const LogAxis axis(chart);
  std::string svg = Frame(chart, axis);
  const double plot = kWidth - kLeft - kRight;
  // Each group uses the middle 80% of its slot. With two categories and two series a slot is 250
  // wide and a bar step 100: the first group's bars start at 105 and 205, each drawn 90 wide. The
  // max calls avoid a division by zero for an empty chart.
  const double group = plot / std::max<size_t>(1, chart.categories.size());
  const double bar = group * 0.8 / std::max<size_t>(1, chart.series.size());
  const double base = kHeight - kBottom;
  for (size_t c = 0; c < chart.categories.size(); ++c) {
    const double x0 = kLeft + group * static_cast<double>(c) + group * 0.1;
    for (size_t s = 0; s < chart.series.size(); ++s) {
      // A series may have fewer values than there are categories; the missing ones leave a gap,
      // and the other bars keep their places.
      if (c >= chart.series[s].values.size() || chart.series[s].values[c] <= 0) continue;
      const double value = chart.series[s].values[c];
      // Keeps rounding at the lowest decade from giving the rectangle a negative height.
      const double y = std::min(base, axis.Y(value));
      svg += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" ",
                    x0 + bar * static_cast<double>(s), y, bar * 0.9, base - y);
      svg += std::string("fill=\"") + kColours[s % 8] + "\"><title>" +
             Escaped(chart.series[s].name + " " + chart.categories[c]) +
             Format(": %.4g ", value) + Escaped(chart.y_unit) + "</title></rect>\n";
    }
    svg += Format("<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">", x0 + group * 0.4,
                  base + 18) +
           Escaped(chart.categories[c]) + "</text>\n";
  }
  return svg + "</svg>\n";
}

std::string LineChartSvg(const Chart& chart) {
  const LogAxis axis(chart);
  std::string svg = Frame(chart, axis);
  const double plot = kWidth - kLeft - kRight;
  const size_t n = chart.categories.size();
  // The points keep 5% of the plot free at either side: three categories lie at 105, 330 and 555.
  // A single one is centred at 330, since n - 1 would be zero.
  auto x_of = [&](size_t i) {
    return kLeft + (n <= 1 ? plot / 2 : plot * 0.05 + plot * 0.9 * static_cast<double>(i) /
                                                          static_cast<double>(n - 1));
  };
  for (size_t i = 0; i < n; ++i) {
    svg += Format("<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">", x_of(i),
                  kHeight - kBottom + 18) +
           Escaped(chart.categories[i]) + "</text>\n";
  }
  for (size_t s = 0; s < chart.series.size(); ++s) {
    std::string points;
    for (size_t i = 0; i < n && i < chart.series[s].values.size(); ++i) {
      const double v = chart.series[s].values[i];
      // The point gets no circle, and the line joins its neighbours directly.
      if (v <= 0) continue;
      points += Format("%.1f,%.1f ", x_of(i), axis.Y(v));
      svg += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" ", x_of(i), axis.Y(v)) +
             "fill=\"" + kColours[s % 8] + "\"><title>" +
             Escaped(chart.series[s].name + " " + chart.categories[i]) +
             Format(": %.4g ", v) + Escaped(chart.y_unit) + "</title></circle>\n";
    }
    svg += "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"" +
           std::string(kColours[s % 8]) + "\" points=\"" + points + "\"/>\n";
  }
  return svg + "</svg>\n";
}

}  // namespace krelsub::bench
