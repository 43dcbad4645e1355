/*
 * Checks the limits on the shaper's settings, its curve over the day and its use of the local time
 * zone. The curve is tested through getSinByTimeHandler with chosen seconds, so those results do
 * not depend on when the tests run. The time zone test has to read the real clock and brackets the
 * call between two readings.
 */
#include "sinmaker/sin_maker.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sinmaker {
namespace {

int64_t At(int hour, int minute = 0, int second = 0) { return hour * 3600 + minute * 60 + second; }

TEST(SinMakerTest, InitChecksHourThenRatio) {
  struct Case {
    int64_t hour;
    double ratio;
    std::string want_error;  // empty: success
  };
  // The limits themselves are accepted, 0 with 0 and 24 with 1. The row with 25 and 1.5 breaks
  // both rules and must report the hour.
  const std::vector<Case> cases = {
      {0, 0, ""},
      {24, 1, ""},
      {20, 0.5, ""},
      {25, 0.5, "hiptime[25] not in 0~24"},
      {-1, 0.5, "hiptime[-1] not in 0~24"},
      {25, 1.5, "hiptime[25] not in 0~24"},
      {12, 1.5, "minDivMax[1.500000] not in 0~1"},
      {12, -0.1, "minDivMax[-0.100000] not in 0~1"},
  };
  for (const auto& c : cases) {
    auto maker = NewSinMaker(c.hour, c.ratio);
    const std::string input = std::to_string(c.hour) + ", " + std::to_string(c.ratio);
    if (c.want_error.empty()) {
      EXPECT_TRUE(maker.ok()) << "input: " << input << " error: " << maker.status().message();
    } else {
      ASSERT_FALSE(maker.ok()) << "input: " << input;
      EXPECT_EQ(maker.message(), c.want_error) << "input: " << input;
    }
  }
}

TEST(SinMakerTest, ValuesOverTheDay) {
  struct Case {
    int64_t second_of_day;
    double want;
  };
  // Peak at 20:00 with the floor at half: a 12-hour period, so the peak
  // comes again at 08:00 and the floor six hours either side.
  const std::vector<Case> cases = {
      {At(20), 4096}, {At(8), 4096},  {At(14), 2048}, {At(2), 2048},
      {At(17), 3072}, {At(23), 3072}, {At(5), 3072},  {At(11), 3072},
  };
  sinMaker maker;
  ASSERT_TRUE(maker.init(20, 0.5).ok());
  for (const auto& c : cases) {
    // The sine of a multiple of pi is not exact in floating point, hence the tolerance.
    EXPECT_NEAR(maker.getSinByTimeHandler(c.second_of_day, 4096), c.want, 1e-6)
        << "input: " << c.second_of_day;
  }
}

TEST(SinMakerTest, ZeroFloorNeverGoesNegative) {
  for (int64_t hour = 0; hour <= 24; ++hour) {
    sinMaker maker;
    ASSERT_TRUE(maker.init(hour, 0).ok());
    for (int64_t s = 0; s < At(24); s += 60) {
      EXPECT_GE(maker.getSinByTimeHandler(s, 1000), 0) << "input: hour " << hour << " second " << s;
    }
    // The trough lies half a period, six hours, after the peak; the remainder brings it back into
    // the day. A peak at 20 gives 26, which is 02:00.
    const int64_t trough = (At(hour) + At(6)) % At(24);
    EXPECT_NEAR(maker.getSinByTimeHandler(trough, 1000), 0, 1e-9) << "input: hour " << hour;
  }
}

TEST(SinMakerTest, FullRatioIsConstant) {
  auto maker = NewSinMaker(7, 1);
  ASSERT_TRUE(maker.ok());
  // With a ratio of 1 the floor equals x and the sine scales a range of 0, so the real clock can
  // be used without affecting the result.
  EXPECT_DOUBLE_EQ((*maker)->GetSinNumByTime(32000), 32000);
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied at once, because the setenv below may invalidate the text that getenv points to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to read TZ again by itself, so tzset() follows each change of
    // the variable.
    tzset();
  }
  ~ScopedTimeZone() {
    // An empty optional means TZ was not set at all, which differs from set but empty, so it is
    // removed again.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(SinMakerTest, FollowsTheLocalTimeZone) {
  // POSIX counts offsets west of UTC as positive, so the minus sign means east.
  const ScopedTimeZone tz("XST-5");  // five hours east of UTC
  sinMaker maker;
  ASSERT_TRUE(maker.init(20, 0.5).ok());
  // Works out the local second from UTC by adding 18000, without the library's time zone code, so
  // that it can serve as a check on it.
  const auto local_second = [] { return (std::time(nullptr) + At(5)) % At(24); };
  const int64_t before = local_second();
  const double got = maker.GetSinNumByTime(4096);
  const int64_t after = local_second();
  // The second may change between the readings, so either one may match. Exact comparison works
  // because the same function gets the same input.
  const bool matches = got == maker.getSinByTimeHandler(before, 4096) ||
                       got == maker.getSinByTimeHandler(after, 4096);
  EXPECT_TRUE(matches) << "input: local second " << before << ", got " << got;
}

}  // namespace
}  // namespace sinmaker
