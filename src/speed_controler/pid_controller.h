// The closed-loop rate controller: every control period it reads the rate
// really leaving the line's interface from the kernel counters, feeds it to
// a PID rule aiming at the expected rate, and sets the token rate of the
// writers to the PID output divided by the block size (at least
// MinTokenPerS). Its owner calls Tick every control period.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "common/logger.h"
#include "speed_controler/controller.h"

namespace speed_controler {

struct PidControlSpec {
  std::string StatNic;  // the interface whose counters are read
  std::chrono::nanoseconds ControlPeriod{};
  double ExpectRate = 0;  // bits per second
  double P = 0;
  double I = 0;
  double D = 0;
  double MinTokenPerS = 0;  // floor of the token rate
  double Bs = 0;            // bits per block
};

// Fails with "bs [%f] <= 0", then "MinTokenPerS [%f] < 1", then
// "ExpectRate [%f] <= 0". The period, interface and gains are not checked.
base::Status validatePidSpec(const PidControlSpec& spec);

// Blocks for one second on `clock` so that the first measurement, which
// sets the starting token rate, covers one second of traffic. The kernel
// counters' spans are timed on `clock` too, and so are the token waits.
// Errors are logged and returned. `clock` must outlive the controller.
base::Result<std::shared_ptr<Controller>> NewPidController(PidControlSpec spec, common::Logger logger,
                                                           base::Clock& clock = base::RealClock());

}  // namespace speed_controler
