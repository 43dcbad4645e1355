#include "base/stop_signal.h"

namespace base {

bool StopSignal::WaitUntil(Clock& clock, Clock::TimePoint deadline) const {
  // The real clock's time is the steady clock's: a timed wait sees it out.
  if (&clock == &RealClock()) return WaitUntil(deadline);
  // Any other clock only moves by jumps, and each one wakes the wait.
  class Waker final : public Clock::Listener {
   public:
    explicit Waker(const StopSignal& signal) : signal_(signal) {}
    void Jumped() override {
      std::lock_guard<std::mutex> lock(signal_.mu_);
      signal_.cv_.notify_all();
    }

   private:
    const StopSignal& signal_;
  } waker(*this);
  clock.Listen(&waker);
  bool closed;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || clock.Now() >= deadline; });
    closed = closed_;
  }
  // Not under mu_: a jump under way holds the clock's listeners and waits for mu_.
  clock.Unlisten(&waker);
  return closed;
}

}  // namespace base
