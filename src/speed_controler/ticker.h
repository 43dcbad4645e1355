// The beat of a control loop: WaitTick blocks until the next tick or until
// Stop, which ends the current and every later wait at once. One loop calls
// WaitTick; Stop is safe from any thread. Tests put in a ticker they fire
// by hand, so a loop runs without waiting on real time.
#pragma once

#include <chrono>
#include <memory>

namespace speed_controler {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // True at the next tick; false once stopped.
  virtual bool WaitTick() = 0;
  virtual void Stop() = 0;
};

// Ticks every `period` of the steady clock, counted from the first
// WaitTick. A loop that falls behind gets one tick at once and then a full
// period again, never a burst of missed ticks. REQUIRES: period > 0.
std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period);

}  // namespace speed_controler
