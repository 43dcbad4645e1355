// The loop of the download watchers: a pass every period until a stop
// signal closes. Runs on the calling thread.
#pragma once

#include <chrono>
#include <functional>

#include "base/stop_signal.h"

namespace rx {

// Calls `pass` at `start` + period, + 2 periods, ... until `stop` closes.
// A pass that overruns its period is followed by one pass at once, not by
// every tick it missed.
void RunEvery(const base::StopSignal& stop, std::chrono::steady_clock::time_point start,
              std::chrono::nanoseconds period, const std::function<void()>& pass);

}  // namespace rx
