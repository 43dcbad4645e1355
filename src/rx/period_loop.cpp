/*
 * Repeats a pass on a steady-clock schedule, waiting on the stop signal between passes.
 */
#include "rx/period_loop.h"

#include <algorithm>

namespace rx {

void RunEvery(const base::StopSignal& stop, std::chrono::steady_clock::time_point start,
              std::chrono::nanoseconds period, const std::function<void()>& pass) {
  // With a 1 s period, a pass lasting from 1 s to 3.5 s moves the next tick from 2 s to 3.5 s.
  for (auto tick = start + period; !stop.WaitUntil(tick);
       tick = std::max(tick + period, std::chrono::steady_clock::now())) {
    pass();
  }
}

}  // namespace rx
