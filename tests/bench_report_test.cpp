// The figures `krelsub bench` gathers from the benchmarks, the JSON
// document it writes of them and its charts: a figure line read back as
// written, anything else refused; a skipped peer never becomes a ratio; a
// chart is well-formed SVG with a mark for every value.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/bench_figures.h"
#include "bench/svg_chart.h"
#include "support/test_env.h"

namespace {

using krelsub::bench::Figure;
using krelsub::bench::ParseFigureLine;

// A path that cannot be opened gives an empty string, so a missing report shows up as failed
// searches in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(BenchFigures, ReadsAFigureLineAsWritten) {
  // The fields are split at tabs, so the group may hold spaces: the word "figure", group, label,
  // value, unit, the peer's label, the peer's value.
  const auto f = ParseFigureLine("figure\te2e latency p50\taltlib-tuned/shared/8\t12.5\tus\t"
                                 "altfutex-tuned/shared/8\t10");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->group, "e2e latency p50");
  EXPECT_EQ(f->label, "altlib-tuned/shared/8");
  EXPECT_DOUBLE_EQ(f->value, 12.5);
  EXPECT_EQ(f->unit, "us");
  EXPECT_TRUE(f->PeerMeasured());
  // The figure's value over the peer's: 12.5 / 10 = 1.25.
  EXPECT_DOUBLE_EQ(f->Ratio(), 1.25);
}

TEST(BenchFigures, RefusesWhatIsNotAFigureLine) {
  // Apart from the first two, each line is close to a valid one and differs in a single point, so
  // the check for that point is what has to refuse it.
  const char* const cases[] = {
      "",                                              // empty
      "Process/uncached/1_Default   40.8 ns",          // a benchmark's own table
      "figure\tg\tl\t1\tns\t-",                        // a field short
      "figure\tg\tl\t1\tns\t-\t0\textra",              // a field too many
      "figure\tg\tl\tfast\tns\t-\t0",                  // a value that is no number
      "figure\tg\tl\t1\tns\tpeer\t2x",                 // a peer value that is no number
      "figures\tg\tl\t1\tns\t-\t0",                    // another word
  };
  for (const char* line : cases) EXPECT_FALSE(ParseFigureLine(line).has_value()) << line;
}

TEST(BenchFigures, NoPeerAndASkippedPeerGiveNoRatio) {
  // A "-" as the peer's label means there is no peer to compare with; a named peer whose value is
  // 0 is one that was skipped.
  const auto alone = ParseFigureLine("figure\tg\tfutex/shared/1\t3\tus\t-\t0");
  const auto skipped = ParseFigureLine("figure\tg\tdefault/shared/1\t3\tus\tzmq/shared/1\t0");
  ASSERT_TRUE(alone && skipped);
  EXPECT_FALSE(alone->HasPeer());
  EXPECT_TRUE(skipped->HasPeer());
  EXPECT_FALSE(skipped->PeerMeasured());
  // A skipped peer has the value 0, so the ratio must come back as 0 instead of being divided out.
  EXPECT_EQ(skipped->Ratio(), 0);
}

TEST(BenchFigures, JsonHoldsEveryFigureWithItsPeerOrNull) {
  krel::test::ScopedTempDir dir;
  const std::string path = dir.path() + "/bench.json";
  krelsub::bench::Machine machine;
  // The quotes in the host name would end the JSON string early if they were written unescaped.
  machine.host = "host \"quoted\"";
  machine.cores = 4;
  // One figure of each kind: a peer measured, a peer skipped, and no peer.
  std::vector<Figure> figures{*ParseFigureLine("figure\tthroughput\ttuned/shared/8\t20\tchanges/s\t"
                                               "zmq/shared/8\t5"),
                              *ParseFigureLine("figure\tthroughput\ttuned/shared/64\t9\tchanges/s\t"
                                               "zmq/shared/64\t0"),
                              *ParseFigureLine("figure\tmemory region\ttuned/shared/8\t17\tMiB\t-\t0")};
  ASSERT_TRUE(krelsub::bench::WriteFiguresJson(path, machine, "Release", {"fanout"}, figures));
  const std::string json = ReadAll(path);
  EXPECT_NE(json.find("\"host\": \"host \\\"quoted\\\"\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"cores\": 4"), std::string::npos);
  EXPECT_NE(json.find("\"build_type\": \"Release\""), std::string::npos);
  // The ratio is written with four decimals: 20 / 5 = 4.0000.
  EXPECT_NE(json.find("\"peer_value\": 5, \"ratio\": 4.0000"), std::string::npos) << json;
  EXPECT_NE(json.find("\"peer_skipped\": \"not installed\""), std::string::npos);
  EXPECT_EQ(Count(json, "\"figure\": "), 3u);
  // Both the skipped peer and the figure without a peer have a null ratio; only the skipped one
  // also carries "peer_skipped".
  EXPECT_EQ(Count(json, "\"ratio\": null"), 2u);
}

TEST(BenchCharts, BarsAndLinesAreSvgWithAMarkPerValue) {
  krelsub::bench::Chart chart;
  // Both '<' and '&' must be escaped, or the title would break the SVG's markup.
  chart.title = "a < b & c";
  chart.y_unit = "us";
  chart.categories = {"futex", "library"};
  chart.series = {{"p50", {3, 4}}, {"p99", {30, 0}}};  // 0: no value, no mark
  const std::string bars = krelsub::bench::BarChartSvg(chart);
  EXPECT_EQ(bars.rfind("<svg", 0), 0u);
  EXPECT_NE(bars.find("</svg>"), std::string::npos);
  EXPECT_NE(bars.find("a &lt; b &amp; c"), std::string::npos);
  // Four values less the zero give three marks. The chart's own title must not use this element,
  // or the count would be four.
  EXPECT_EQ(Count(bars, "<title>"), 3u);
  const std::string lines = krelsub::bench::LineChartSvg(chart);
  EXPECT_EQ(Count(lines, "<circle"), 3u);
  // One line for each series, even for p99, which has a single point left once its zero is
  // dropped.
  EXPECT_EQ(Count(lines, "<polyline"), 2u);
}

}  // namespace
