#include "collector/metrics.h"

#include <functional>

#include "collector/verdict.h"

namespace collector {
namespace {

// Rates go out in bytes per second, Prometheus's base unit, though the
// records count bits.
struct Gauge {
  const char* name;
  const char* help;
  std::function<double(const types::ExternalNicInfo&, double share)> value;
};

const std::vector<Gauge>& Gauges() {
  using R = const types::ExternalNicInfo&;
  static const std::vector<Gauge> gauges = {
      {"speedtest_line_app_bytes_per_second", "Application rate of the line's last test, whole test.",
       [](R r, double) { return r.AppBps / 8; }},
      {"speedtest_line_app_p95_bytes_per_second", "95th percentile of the application rate of the last test.",
       [](R r, double) { return r.Bps95 / 8; }},
      {"speedtest_line_nic_bytes_per_second", "NIC rate of the line's last test, whole test.",
       [](R r, double) { return r.NICBps / 8; }},
      {"speedtest_line_nic_p95_bytes_per_second", "95th percentile of the NIC rate of the last test.",
       [](R r, double) { return r.NICBps95 / 8; }},
      {"speedtest_line_contracted_bytes_per_second", "The line's contracted rate.",
       [](R r, double) { return r.ExpBps / 8; }},
      {"speedtest_line_loss_ratio", "Average packet loss of the last test, 0 to 1.",
       [](R r, double) { return r.AvgLossRate; }},
      {"speedtest_line_meets_contract", "1 when the last test's NIC p95 reaches the configured share of the contract.",
       [](R r, double share) { return std::string_view(Verdict(r, share)) == "meets" ? 1.0 : 0.0; }},
      {"speedtest_line_last_test_timestamp_seconds", "End of the line's last test, Unix seconds.",
       [](R r, double) { return static_cast<double>(r.EndTime); }},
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

std::string Metrics(const std::vector<types::ExternalNicInfo>& last, double share) {
  std::string out;
  for (const Gauge& g : Gauges()) {
    out += base::Sprintf("# HELP %s %s\n# TYPE %s gauge\n", g.name, g.help, g.name);
    for (const types::ExternalNicInfo& r : last) {
      out += base::Sprintf("%s{sn=\"%s\",nic=\"%s\",direction=\"%s\"} %s\n", g.name, Escaped(r.SN).c_str(),
                           Escaped(r.BindNIC).c_str(), Escaped(r.Mode).c_str(), Number(g.value(r, share)).c_str());
    }
  }
  return out;
}

}  // namespace collector
