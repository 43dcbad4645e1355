#include "base/clock.h"

#include <thread>

namespace base {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  void SleepUntil(TimePoint deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: a detached thread (a command's waiter) may still read
  // it while the process exits.
  static Clock* const clock = new SteadyClock;
  return *clock;
}

int64_t UnixNow(Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

int64_t UnixNow() { return UnixNow(RealClock()); }

}  // namespace base
