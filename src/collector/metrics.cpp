#include "collector/metrics.h"

#include <functional>

#include <string_view>

namespace collector {
namespace {

// Rates go out in bytes per second, Prometheus's base unit, though the
// records count bits.
struct Gauge {
  const char* name;
  const char* help;
  std::function<double(const LineStatus&)> value;
};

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
      {"speedtest_line_window_tests", "The line's tests that ended within the window.",
       [](R l) { return static_cast<double>(l.window_tests); }},
      {"speedtest_line_window_met_tests", "The line's tests within the window that met the contract.",
       [](R l) { return static_cast<double>(l.window_met); }},
      {"speedtest_line_last_test_timestamp_seconds", "End of the line's last test, Unix seconds.",
       [](R l) { return static_cast<double>(l.last.EndTime); }},
  };
  return gauges;
}

// A label value as the text format wants it: backslash, quote and newline
// escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string Number(double v) { return base::Sprintf("%.17g", v); }

}  // namespace

std::string Metrics(const std::vector<LineStatus>& lines) {
  std::string out;
  for (const Gauge& g : Gauges()) {
    out += base::Sprintf("# HELP %s %s\n# TYPE %s gauge\n", g.name, g.help, g.name);
    for (const LineStatus& l : lines) {
      out += base::Sprintf("%s{sn=\"%s\",nic=\"%s\",direction=\"%s\"} %s\n", g.name, Escaped(l.line.sn).c_str(),
                           Escaped(l.line.nic).c_str(), Escaped(l.line.mode).c_str(), Number(g.value(l)).c_str());
    }
  }
  return out;
}

}  // namespace collector
