/*
 * Writes one block per gauge: its HELP and TYPE lines, then a sample for each line of the fleet,
 * since the text format wants a metric's samples together. A table pairs each metric name with a
 * function that reads its figure from a LineStatus, so a new gauge is one more entry there.
 * Metrics prepares the label sets first and joins them to the figures by index.
 */
#include "collector/metrics.h"

#include <charconv>
#include <functional>

#include <string_view>

namespace collector {
namespace {

// Rates go out in bytes per second, Prometheus's base unit, though the
// records count bits.
struct Gauge {
  const char* name;
  const char* help;
  // Returns a double whatever the figure is, so that counts, times and 1-or-0 flags all go through
  // AppendNumber.
  std::function<double(const LineStatus&)> value;
};

// Built on the first call and shared after that; C++ runs the initialization of a local static
// once even when threads race for it. speedtest_line_failed looks at Result and not at the
// verdict, because a stale line may also have failed its last test: verdict "stale" with Result 5
// sets both gauges to 1.
const std::vector<Gauge>& Gauges() {
  using R = const LineStatus&;
  static const std::vector<Gauge> gauges = {
      {"speedtest_line_app_bytes_per_second", "Application rate of the line's last test, whole test.",
       [](R l) { return l.last.AppBps / 8; }},
      {"speedtest_line_app_p95_bytes_per_second", "95th percentile of the application rate of the last test.",
       [](R l) { return l.last.Bps95 / 8; }},
      {"speedtest_line_nic_bytes_per_second", "NIC rate of the line's last test, whole test.",
       [](R l) { return l.last.NICBps / 8; }},
      {"speedtest_line_nic_p95_bytes_per_second", "95th percentile of the NIC rate of the last test.",
       [](R l) { return l.last.NICBps95 / 8; }},
      {"speedtest_line_contracted_bytes_per_second", "The line's contracted rate.",
       [](R l) { return l.last.ExpBps / 8; }},
      {"speedtest_line_loss_ratio", "Average packet loss of the last test, 0 to 1.",
       [](R l) { return l.last.AvgLossRate; }},
      {"speedtest_line_meets_contract",
       "1 when the line's verdict is \"meets\": its last test reached the configured share of its target and is "
       "recent.",
       [](R l) { return std::string_view(l.judgement.verdict) == "meets" ? 1.0 : 0.0; }},
      {"speedtest_line_stale", "1 when the line has not been tested within the collector's stale time.",
       [](R l) { return std::string_view(l.judgement.verdict) == "stale" ? 1.0 : 0.0; }},
      {"speedtest_line_failed", "1 when the line's last test failed.",
       [](R l) { return l.last.Result != 0 ? 1.0 : 0.0; }},
      {"speedtest_line_window_tests", "The line's tests that ended within the window.",
       [](R l) { return static_cast<double>(l.window_tests); }},
      {"speedtest_line_window_met_tests", "The line's tests within the window that met the contract.",
       [](R l) { return static_cast<double>(l.window_met); }},
      {"speedtest_line_short_streak",
       "The line's tests in a row, up to its last, that fell short of the contract.",
       [](R l) { return static_cast<double>(l.short_streak); }},
      {"speedtest_line_last_test_timestamp_seconds", "End of the line's last test, Unix seconds.",
       [](R l) { return static_cast<double>(l.last.EndTime); }},
  };
  return gauges;
}

// A label value as the text format wants it: backslash, quote and newline
// escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  // A single pass, so the backslash added before a quote is not escaped again.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The shortest text that reads back to `v`.
void AppendNumber(std::string& out, double v) {
  // The longest such text has 24 characters, as -1.7976931348623157e+308 does. 100000000 goes out
  // as 1e+08, which the text format accepts.
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  out.append(text, static_cast<size_t>(end - text));
}

}  // namespace

std::string Metrics(const std::vector<LineStatus>& lines) {
  // Each line's labels are written once, for all its gauges: a fleet's
  // answer is some hundred thousand samples.
  std::vector<std::string> labels;
  labels.reserve(lines.size());
  for (const LineStatus& l : lines) {
    // The strings Escaped returns live until the whole statement ends, so the c_str() pointers
    // hold while Sprintf reads them. The closing space parts the labels from the figure.
    labels.push_back(base::Sprintf("{sn=\"%s\",nic=\"%s\",direction=\"%s\"} ", Escaped(l.line.sn).c_str(),
                                   Escaped(l.line.nic).c_str(), Escaped(l.line.mode).c_str()));
  }
  std::string out;
  for (const Gauge& g : Gauges()) {
    // Written even when `lines` is empty: the body then names the metrics without samples.
    out += base::Sprintf("# HELP %s %s\n# TYPE %s gauge\n", g.name, g.help, g.name);
    for (size_t i = 0; i < lines.size(); ++i) {
      out += g.name;
      out += labels[i];
      AppendNumber(out, g.value(lines[i]));
      out += '\n';
    }
  }
  return out;
}

}  // namespace collector
