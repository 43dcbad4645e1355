// The time seam of the process: a monotonic clock that can be read and
// slept on, and the wall clock beside it. Spans and waits use the monotonic
// reading, which never steps; stamps (Unix seconds in records, IDs and
// requests) use the wall reading. Production code uses RealClock(); tests
// use a clock they move by hand (testing_util::FakeClock), so blocking
// paths run in microseconds, nothing spins and stamps repeat from run to
// run. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Told when a clock's time jumps, so that a waiter who cannot sleep on
  // the clock itself (an event loop) looks at it again.
  class Listener {
   public:
    // Called from the thread that moved the time.
    virtual void Jumped() = 0;

   protected:
    ~Listener() = default;
  };

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // The wall time; it may step either way when the host's time is set.
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Blocks until Now() >= deadline.
  virtual void SleepUntil(TimePoint deadline) = 0;

  // Calls `listener` after every jump until Unlisten, which returns once no
  // call is under way. Time that flows, as the real clock's, never jumps.
  virtual void Listen(Listener* /*listener*/) {}
  virtual void Unlisten(Listener* /*listener*/) {}
};

// The steady clock of the process; lives forever. Its time is
// std::chrono::steady_clock's, so waiters may wait for it by other means;
// its wall time is std::chrono::system_clock's.
Clock& RealClock();

// Unix time in whole seconds, as records, signatures and requests stamp
// it: of `clock`'s wall time, or of the real clock's.
int64_t UnixNow(Clock& clock);
int64_t UnixNow();

}  // namespace base
