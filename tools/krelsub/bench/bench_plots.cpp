/*
 * Draws bar charts of latency and line charts of throughput from the gathered figures and writes
 * them as SVG files. WritePlots builds the group and label strings that the benchmarks are
 * expected to print, looks each one up with FindValue, and skips a chart when AnyValue finds
 * nothing in it. The group and label spellings here must therefore match the figure lines exactly,
 * or the values silently become 0. The first file that cannot be written ends the work, with the
 * error set and the files already written returned.
 */
#include "bench_plots.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "svg_chart.h"

namespace krelsub::bench {
namespace {

// The figure of `group` for run `label`, or 0; a peer's figure counts too
// (the peers print theirs as figures without a peer).
double FindValue(const std::vector<Figure>& figures, const std::string& group,
                 const std::string& label) {
  // The first match in gathering order wins, so a later figure with the same group and label is
  // ignored.
  for (const Figure& f : figures) {
    if (f.group != group) continue;
    if (f.label == label) return f.value;
    if (f.peer == label && f.PeerMeasured()) return f.peer_value;
  }
  return 0;
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    if (out != nullptr) std::fclose(out);
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // Buffered text may reach the disk only at fclose, so a failure here also counts as a failed
  // write.
  if (std::fclose(out) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// FindValue gives 0 for a missing figure, so a chart with no value above 0 has no data to draw.
bool AnyValue(const Chart& chart) {
  for (const Series& s : chart.series) {
    for (double v : s.values) {
      if (v > 0) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> WritePlots(const std::string& folder, const std::vector<Figure>& figures,
                                    const Machine& machine, std::string* error) {
  std::vector<std::string> written;
  // An existing folder is accepted. mkdir makes only the last part of the path, so its parent must
  // already exist.
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = folder + ": " + std::strerror(errno);
    return written;
  }
  // The first 10 characters of the UTC time are its date, YYYY-MM-DD.
  const std::string when = " (" + machine.date_utc.substr(0, 10) + ", " +
                           std::to_string(machine.cores) + " cores)";
  // Each pair holds the first part of a run label, used for the lookup, and the name shown on the
  // chart.
  const char* mechanisms[][2] = {{"futex", "raw futex wake"}, {"datagram", "Unix datagrams"},
                                 {"zmq", "ZeroMQ PUB/SUB"},   {"default", "library, default"},
                                 {"tuned", "library, tuned"}};
  for (const char* layout : {"shared", "disjoint"}) {
    for (const char* n : {"1", "8", "64"}) {
      const std::string where = std::string(layout) + "/" + n;
      Chart chart;
      chart.title = "Change to subscriber, " + std::string(n) + " subscriber(s), " + layout +
                    " pairs" + when;
      chart.y_unit = "latency, us";
      for (const auto& m : mechanisms) chart.categories.push_back(m[1]);
      for (const char* q : {"p50", "p99", "p99.9"}) {
        Series series{q, {}};
        // Same order as the categories above, since values are matched to them by position. For
        // futex, shared and 8 the lookup is group "e2e latency p50", label "futex/shared/8". A
        // missing run adds a 0 rather than being dropped, which keeps the later bars under their
        // own names.
        for (const auto& m : mechanisms) {
          series.values.push_back(
              FindValue(figures, std::string("e2e latency ") + q, std::string(m[0]) + "/" + where));
        }
        chart.series.push_back(series);
      }
      if (!AnyValue(chart)) continue;
      const std::string path = folder + "/latency-" + layout + "-" + n + ".svg";
      if (!WriteText(path, BarChartSvg(chart), error)) return written;
      written.push_back(path);
    }
    Chart chart;
    chart.title = std::string("Changes known per second, ") + layout + " pairs" + when;
    chart.y_unit = "changes/s, all subscribers";
    // These serve both as the axis labels and as the last part of the run labels looked up below,
    // so changing one changes the lookup.
    chart.categories = {"1", "8", "64"};
    for (const auto& [run, name] : {std::pair<const char*, const char*>{"default", "library, default"},
                                    {"tuned", "library, tuned"},
                                    {"zmq", "ZeroMQ PUB/SUB"},
                                    {"datagram", "Unix datagrams"}}) {
      Series series{name, {}};
      // The datagram runs are looked up in a group of their own; the other three share
      // "throughput".
      const char* group = std::strcmp(run, "datagram") == 0 ? "throughput vs datagram"
                                                            : "throughput";
      for (const std::string& n : chart.categories) {
        series.values.push_back(
            FindValue(figures, group, std::string(run) + "/" + layout + "/" + n));
      }
      chart.series.push_back(series);
    }
    // This leaves out only the current layout's chart; the loop goes on to the next layout.
    if (!AnyValue(chart)) continue;
    const std::string path = folder + "/throughput-" + layout + ".svg";
    if (!WriteText(path, LineChartSvg(chart), error)) return written;
    written.push_back(path);
  }
  return written;
}

}  // namespace krelsub::bench
