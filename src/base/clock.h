// The time seam of the timing code: a monotonic clock that can be read and
// slept on. Production code uses RealClock(); tests use a clock they
// advance by hand (testing_util::FakeClock), so blocking paths run in
// microseconds and nothing spins. Implementations are thread-safe.
#pragma once

#include <chrono>

namespace base {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until Now() >= deadline.
  virtual void SleepUntil(TimePoint deadline) = 0;
};

// The steady clock of the process; lives forever.
Clock& RealClock();

}  // namespace base
