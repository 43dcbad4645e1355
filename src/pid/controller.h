// A PID controller: from a measured value and the time since the previous
// measurement it computes an output that drives the value to a setpoint,
// with output and integral kept inside output limits. Not locked: one task
// owns an instance.
#pragma once

#include <chrono>
#include <limits>

#include "base/status.h"

namespace pid {

class Controller {
 public:
  // Starts with integral 0, previous value 0, setpoint 0 and unlimited output.
  Controller(double p, double i, double d) : p_(p), i_(i), d_(d) {}

  void SetSetpoint(double setpoint) { setpoint_ = setpoint; }
  // Fails when min > max; otherwise clamps the integral into the new range.
  base::Status SetOutputLimits(double min, double max);

  // The output for `measured` over `dt`; a dt of 0 has no derivative part.
  double Update(double measured, std::chrono::nanoseconds dt);

 private:
  const double p_;
  const double i_;
  const double d_;
  double setpoint_ = 0;
  double min_ = -std::numeric_limits<double>::infinity();
  double max_ = std::numeric_limits<double>::infinity();
  double integral_ = 0;
  double previous_ = 0;
};

}  // namespace pid
