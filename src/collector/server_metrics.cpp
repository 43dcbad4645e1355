#include "collector/server_metrics.h"

#include "base/status.h"

namespace collector {
namespace {

constexpr const char* kRefusals[] = {"invalid",     "too_large",   "too_deep",    "rate_limited",
                                     "from_web_page", "not_allowed", "store_failed"};
constexpr const char* kRoutes[] = {"report", "api", "metrics", "page", "health", "other"};
constexpr double kBounds[] = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5};

}  // namespace

void ServerMetrics::Answered(Route route, std::chrono::steady_clock::duration took) {
  Durations& d = durations_[static_cast<size_t>(route)];
  const double seconds = std::chrono::duration<double>(took).count();
  size_t bucket = 0;
  while (bucket < kBuckets && seconds > kBounds[bucket]) ++bucket;
  ++d.buckets[bucket];
  d.sum_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
}

std::string ServerMetrics::Text() const {
  std::string out =
      "# HELP speedtest_collector_records_stored_total Report records stored.\n"
      "# TYPE speedtest_collector_records_stored_total counter\n" +
      base::Sprintf("speedtest_collector_records_stored_total %lld\n", static_cast<long long>(stored_.load()));
  out +=
      "# HELP speedtest_collector_reports_refused_total Report POSTs refused, by reason.\n"
      "# TYPE speedtest_collector_reports_refused_total counter\n";
  for (size_t i = 0; i < refused_.size(); ++i) {
    out += base::Sprintf("speedtest_collector_reports_refused_total{reason=\"%s\"} %lld\n", kRefusals[i],
                         static_cast<long long>(refused_[i].load()));
  }
  out +=
      "# HELP speedtest_collector_database_errors_total Store calls that failed.\n"
      "# TYPE speedtest_collector_database_errors_total counter\n" +
      base::Sprintf("speedtest_collector_database_errors_total %lld\n", static_cast<long long>(database_errors_.load()));
  out +=
      "# HELP speedtest_collector_request_duration_seconds Time from a request's headers to its answer.\n"
      "# TYPE speedtest_collector_request_duration_seconds histogram\n";
  for (size_t r = 0; r < durations_.size(); ++r) {
    const Durations& d = durations_[r];
    int64_t cumulative = 0;
    for (size_t b = 0; b <= kBuckets; ++b) {
      cumulative += d.buckets[b].load();
      const std::string le = b < kBuckets ? base::Sprintf("%g", kBounds[b]) : "+Inf";
      out += base::Sprintf("speedtest_collector_request_duration_seconds_bucket{route=\"%s\",le=\"%s\"} %lld\n",
                           kRoutes[r], le.c_str(), static_cast<long long>(cumulative));
    }
    out += base::Sprintf("speedtest_collector_request_duration_seconds_sum{route=\"%s\"} %.9f\n", kRoutes[r],
                         static_cast<double>(d.sum_ns.load()) / 1e9);
    // The count is the +Inf bucket's, read once, so that the two always agree.
    out += base::Sprintf("speedtest_collector_request_duration_seconds_count{route=\"%s\"} %lld\n", kRoutes[r],
                         static_cast<long long>(cumulative));
  }
  return out;
}

}  // namespace collector
