// The open-loop rate controller: a token bucket at a rate of ExpectRate /
// Bs blocks per second (at least 10), which Update sets anew for the rate
// it gives. Safe from any thread; it asks for no ticks.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/status.h"
#include "common/logger.h"
#include "speed_controler/controller.h"

namespace speed_controler {

struct OpenControlSpec {
  double ExpectRate = 0;  // bits per second
  double Bs = 0;          // bits per block
};

// Fails with "bs [%f] <= 0", then "ExpectRate [%f] <= 0".
base::Status validateOpenSpec(const OpenControlSpec& spec);

// Validation errors are logged and returned. `clock` must outlive the controller.
base::Result<std::shared_ptr<Controller>> NewOpenController(common::Logger logger, OpenControlSpec spec,
                                                            base::Clock& clock = base::RealClock());

}  // namespace speed_controler
