/*
 * Counts each source's requests under one lock; a window opens with the first request a minute or
 * more after the last opening.
 */
#include "collector/rate_window.h"

namespace collector {

bool RateWindow::Allow(const std::string& source, std::chrono::steady_clock::time_point now) {
  if (per_minute_ <= 0) return true;
  const std::lock_guard lock(mu_);
  if (now - window_start_ >= std::chrono::minutes(1)) {
    window_start_ = now;
    counts_.clear();
  }
  return ++counts_[source] <= per_minute_;
}

}  // namespace collector
