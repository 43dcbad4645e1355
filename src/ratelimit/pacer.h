// A leaky-bucket pacer: Take() lets callers through one slot at a time,
// slots 1/rate seconds apart; after an idle period at most `slack` callers
// pass without waiting; Book books the next free slots without waiting.
// Both serve callers in the order they come. Safe for concurrent callers;
// Take costs constant time unless it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "ratelimit/grant.h"

namespace ratelimit {

// Slots a caller may take at once after idling: enough to ride out a late
// wake-up, few enough that a stall is not made up at wire speed.
inline constexpr int64_t kDefaultSlack = 10;

class Pacer {
 public:
  // REQUIRES: rate_per_second >= 1, slack >= 1. `clock` must outlive the pacer.
  explicit Pacer(int64_t rate_per_second, int64_t slack = kDefaultSlack, base::Clock& clock = base::RealClock());

  // Blocks until the caller's slot.
  void Take();
  // Books the next free slots, about half of `ahead`'s worth (at least 1,
  // at most `max`), as Take would queue for them; they may go up to `ahead`
  // before the last of them is due, so a caller that comes back up to
  // `ahead` late loses nothing to the slack. REQUIRES: max >= 1.
  Grant Book(int64_t max, std::chrono::nanoseconds ahead);

 private:
  base::Clock& clock_;
  const std::chrono::nanoseconds per_slot_;
  // How far behind now the next slot may lag: the slots a caller may take
  // at once after idling, minus the one that is due anyway.
  const std::chrono::nanoseconds max_lag_;
  std::mutex mu_;
  base::Clock::TimePoint next_ = base::Clock::TimePoint::min();  // the next free slot
};

}  // namespace ratelimit
