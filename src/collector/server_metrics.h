// The collector's own health, as /metrics shows it after the lines: the
// records it stored, the reports it refused and why, how long its answers
// took, and how often its database failed. Counters only grow; safe from
// any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace collector {

class ServerMetrics {
 public:
  // Why a report was refused; the label of each is kRefusals' entry.
  enum class Refusal { kInvalid, kTooLarge, kTooDeep, kRateLimited, kFromWebPage, kNotAllowed, kStoreFailed, kCount };
  // What a request asked for; the label of each is kRoutes' entry.
  enum class Route { kReport, kApi, kMetrics, kPage, kHealth, kOther, kCount };

  void Stored(int64_t records) { stored_ += records; }
  void Refused(Refusal why) { ++refused_[static_cast<size_t>(why)]; }
  void DatabaseFailed() { ++database_errors_; }
  void Answered(Route route, std::chrono::steady_clock::duration took);

  // The Prometheus text of all of it.
  std::string Text() const;

 private:
  static constexpr size_t kBuckets = 9;  // upper bounds in seconds, then +Inf

  std::atomic<int64_t> stored_{0};
  std::array<std::atomic<int64_t>, static_cast<size_t>(Refusal::kCount)> refused_{};
  std::atomic<int64_t> database_errors_{0};
  struct Durations {
    std::array<std::atomic<int64_t>, kBuckets + 1> buckets{};  // not cumulative
    std::atomic<int64_t> sum_ns{0};
  };
  std::array<Durations, static_cast<size_t>(Route::kCount)> durations_{};
};

}  // namespace collector
