/*
 * Places the local second of the day on a 12-hour sine and scales a value between its floor and
 * its full size. NewSinMaker hands out a shaper only after init has accepted the settings;
 * GetSinNumByTime then passes the clock reading to getSinByTimeHandler, which reads no clock
 * itself.
 */
#include "sinmaker/sin_maker.h"

#include <cinttypes>
#include <cmath>
#include <ctime>
#include <numbers>

namespace sinmaker {
namespace {

constexpr double kPeriodSeconds = 43200;  // two peaks a day

int64_t LocalSecondOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

}  // namespace

base::Status sinMaker::init(int64_t hiptime, double minDivMax) {
  if (hiptime < 0 || hiptime > 24) {
    return base::Errorf("hiptime[%" PRId64 "] not in 0~24", hiptime);
  }
  // Written so that NaN is refused too.
  if (!(minDivMax >= 0 && minDivMax <= 1)) {
    return base::Errorf("minDivMax[%f] not in 0~1", minDivMax);
  }
  hiptime_ = hiptime;
  minDivMax_ = minDivMax;
  return {};
}

double sinMaker::GetSinNumByTime(double x) const { return getSinByTimeHandler(LocalSecondOfDay(), x); }

double sinMaker::getSinByTimeHandler(int64_t second_of_day, double x) const {
  // Shifted by a quarter period so the sine tops out at the peak hour.
  const double angle =
      static_cast<double>(second_of_day - hiptime_ * 3600 + 10800) * 2 * std::numbers::pi / kPeriodSeconds;
  const double floor = minDivMax_ * x;
  // Half of (sine + 1) runs from 0 to 1. With the peak at 20, a ratio of 0.5 and x = 4096, 17:00
  // has sine 0 and gives 2048 * 0.5 + 2048 = 3072.
  const double value = (std::sin(angle) + 1) * (x - floor) * 0.5 + floor;
  // A negative or NaN result becomes 0.
  return value > 0 ? value : 0;
}

base::Result<std::shared_ptr<SinMaker>> NewSinMaker(int64_t hiptime, double minDivMax) {
  auto maker = std::make_shared<sinMaker>();
  if (base::Status s = maker->init(hiptime, minDivMax); !s.ok()) return s;
  return std::shared_ptr<SinMaker>(std::move(maker));
}

}  // namespace sinmaker
