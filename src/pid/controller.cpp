#include "pid/controller.h"

#include <algorithm>

namespace pid {

base::Status Controller::SetOutputLimits(double min, double max) {
  if (min > max) return base::Errorf("output limits min [%f] > max [%f]", min, max);
  min_ = min;
  max_ = max;
  integral_ = std::clamp(integral_, min_, max_);
  return base::Status();
}

double Controller::Update(double measured, std::chrono::nanoseconds dt) {
  const double seconds = std::chrono::duration<double>(dt).count();
  const double error = setpoint_ - measured;
  // Clamping the integral keeps it from winding up while the output is
  // pinned at a limit.
  integral_ = std::clamp(integral_ + error * seconds * i_, min_, max_);
  const double derivative = seconds > 0 ? -(measured - previous_) / seconds : 0;
  previous_ = measured;
  return std::clamp(p_ * error + integral_ + d_ * derivative, min_, max_);
}

}  // namespace pid
