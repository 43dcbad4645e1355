/*
 * Keeps a schedule of due times and sleeps towards the next one on a stop signal, so that Stop can
 * cut the sleep short.
 */
#include "speed_controler/ticker.h"

#include <algorithm>
#include <optional>

#include "base/stop_signal.h"

namespace speed_controler {
namespace {

class steadyTicker final : public Ticker {
 public:
  explicit steadyTicker(std::chrono::nanoseconds period) : period_(period) {}

  bool WaitTick() override {
    const auto now = std::chrono::steady_clock::now();
    // Counting from the previous due time keeps the loop's own work from adding drift. With a 1 s
    // period and a last tick due at 4 s, a call at 7 s takes max(5, 7) = 7 and returns at once;
    // the next is due at 8.
    next_ = next_ ? std::max(*next_ + period_, now) : now + period_;
    return !stop_.WaitUntil(*next_);
  }

  void Stop() override { stop_.Close(); }

 private:
  const std::chrono::nanoseconds period_;
  std::optional<std::chrono::steady_clock::time_point> next_;
  base::StopSignal stop_;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) {
  return std::make_unique<steadyTicker>(period);
}

}  // namespace speed_controler
