// Counts requests per source address in one-minute windows, so that one
// host cannot flood the store. Safe from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace collector {

class RateWindow {
 public:
  // `per_minute` 0 allows every request.
  explicit RateWindow(int64_t per_minute) : per_minute_(per_minute) {}

  // Counts a request from `source` at `now`; false once the source has made
  // more than per_minute requests in the current minute.
  bool Allow(const std::string& source, std::chrono::steady_clock::time_point now);

 private:
  const int64_t per_minute_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_start_{};
  // Cleared with every new window, so sources that went quiet cost nothing.
  std::unordered_map<std::string, int64_t> counts_;
};

}  // namespace collector
