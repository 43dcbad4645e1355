#include "ratelimit/pacer.h"

#include <algorithm>

namespace ratelimit {

Pacer::Pacer(int64_t rate_per_second, int64_t slack, base::Clock& clock)
    : clock_(clock),
      per_slot_(std::chrono::nanoseconds(std::chrono::seconds(1)) / rate_per_second),
      max_lag_(per_slot_ * (slack - 1)) {}

void Pacer::Take() {
  base::Clock::TimePoint slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const base::Clock::TimePoint now = clock_.Now();
    // Slots missed while idle are banked only up to the slack, so a caller
    // after a long pause cannot release an unbounded burst.
    slot = std::max(next_, now - max_lag_);
    next_ = slot + per_slot_;
    if (slot <= now) return;
  }
  // Sleeping outside the lock lets later callers claim the slots after ours.
  clock_.SleepUntil(slot);
}

Grant Pacer::Book(int64_t max, std::chrono::nanoseconds ahead) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::Clock::TimePoint slot = std::max(next_, clock_.Now() - max_lag_);
  // A batch, not a slot: waking each caller for every single slot would
  // cost a wake-up per block again.
  const int64_t count = std::clamp<int64_t>(ahead / per_slot_ / 2, 1, max);
  next_ = slot + count * per_slot_;
  return {count, next_ - per_slot_ - ahead};
}

}  // namespace ratelimit
