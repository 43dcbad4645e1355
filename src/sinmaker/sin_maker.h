// The sine-wave shaper: scales a value between a floor and its full size
// along a 12-hour sine of the local time of day, peaking at a chosen hour.
// Read-only after construction, so one shaper may serve many threads.
#pragma once

#include <cstdint>
#include <memory>

#include "base/status.h"

namespace sinmaker {

class SinMaker {
 public:
  virtual ~SinMaker() = default;
  // x shaped for the current local time of day.
  virtual double GetSinNumByTime(double x) const = 0;
};

class sinMaker final : public SinMaker {
 public:
  // Fails with "hiptime[%d] not in 0~24" or "minDivMax[%f] not in 0~1".
  base::Status init(int64_t hiptime, double minDivMax);

  double GetSinNumByTime(double x) const override;
  // x shaped for `second_of_day` (hour * 3600 + minute * 60 + second); never
  // negative.
  double getSinByTimeHandler(int64_t second_of_day, double x) const;

 private:
  int64_t hiptime_ = 0;     // hour of the peak
  double minDivMax_ = 0.0;  // floor as a fraction of x
};

// A shaper peaking at `hiptime` o'clock with the floor `minDivMax` * x.
base::Result<std::shared_ptr<SinMaker>> NewSinMaker(int64_t hiptime, double minDivMax);

}  // namespace sinmaker
