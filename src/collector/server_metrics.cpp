/*
 * Keeps the collector's counters and writes them out as Prometheus text. The header's enum values
 * index both the atomic counters and the label tables here, so tables and enums must keep one
 * order. Text loads each counter by itself, without a lock, so a scrape beside running requests
 * may see a request in its bucket but not yet in the sum.
 */
#include "collector/server_metrics.h"

#include "base/status.h"

namespace collector {
namespace {

constexpr const char* kRefusals[] = {"invalid",     "too_large",   "too_deep",    "rate_limited",
                                     "from_web_page", "not_allowed", "store_failed"};
constexpr const char* kRoutes[] = {"report", "api", "metrics", "page", "health", "other"};
// Ascending, and kBuckets long: Answered stops at the first bound that fits, and Text prints the
// bounds as le.
constexpr double kBounds[] = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5};

std::string Head(const char* name, const char* help, const char* type) {
  return base::Sprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// One sample; `labels` without braces, empty for none.
std::string Sample(const std::string& name, const std::string& labels, int64_t value) {
  const std::string braced = labels.empty() ? "" : "{" + labels + "}";
  return base::Sprintf("%s%s %lld\n", name.c_str(), braced.c_str(), static_cast<long long>(value));
}

}  // namespace

void ServerMetrics::Answered(Route route, std::chrono::steady_clock::duration took) {
  Durations& d = durations_[static_cast<size_t>(route)];
  const double seconds = std::chrono::duration<double>(took).count();
  // A bound takes in its own value, as le means: 0.03 s passes 0.025 and stops at 0.05, index 4.
  // What exceeds 5 s ends at index kBuckets, the +Inf slot.
  size_t bucket = 0;
  while (bucket < kBuckets && seconds > kBounds[bucket]) ++bucket;
  ++d.buckets[bucket];
  d.sum_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
}

std::string ServerMetrics::Text() const {
  constexpr char kStored[] = "speedtest_collector_records_stored_total";
  constexpr char kRefused[] = "speedtest_collector_reports_refused_total";
  constexpr char kErrors[] = "speedtest_collector_database_errors_total";
  constexpr char kDurations[] = "speedtest_collector_request_duration_seconds";
  std::string out = Head(kStored, "Report records stored.", "counter") + Sample(kStored, "", stored_.load());
  out += Head(kRefused, "Report POSTs refused, by reason.", "counter");
  // Reasons still at 0 are written too, so each series exists before its first refusal.
  for (size_t i = 0; i < refused_.size(); ++i) {
    out += Sample(kRefused, base::Sprintf("reason=\"%s\"", kRefusals[i]), refused_[i].load());
  }
  out += Head(kErrors, "Store calls that failed.", "counter") + Sample(kErrors, "", database_errors_.load());
  out += Head(kDurations, "Time from a request's headers to its answer.", "histogram");
  for (size_t r = 0; r < durations_.size(); ++r) {
    const Durations& d = durations_[r];
    const std::string route = base::Sprintf("route=\"%s\"", kRoutes[r]);
    int64_t cumulative = 0;
    for (size_t b = 0; b <= kBuckets; ++b) {
      // The format wants running totals: slots 2, 0, 1 come out as 2, 2, 3.
      cumulative += d.buckets[b].load();
      const std::string le = b < kBuckets ? base::Sprintf("%g", kBounds[b]) : "+Inf";
      out += Sample(std::string(kDurations) + "_bucket", route + ",le=\"" + le + "\"", cumulative);
    }
    out += base::Sprintf("%s_sum{%s} %.9f\n", kDurations, route.c_str(), static_cast<double>(d.sum_ns.load()) / 1e9);
    // The count is the +Inf bucket's, read once, so that the two always agree.
    out += Sample(std::string(kDurations) + "_count", route, cumulative);
  }
  return out;
}

}  // namespace collector
