/*
 * Tests the whole-second Unix stamp and the fake clock that other tests rely on. The real clock
 * can only be bracketed between readings, while exact values, rounding included, are checked on a
 * fake whose wall time is set by hand.
 */
#include "base/clock.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/fake_clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

TEST(UnixNowTest, FollowsTheSystemClock) {
  const int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t now = UnixNow();
  const int64_t real = UnixNow(RealClock());
  EXPECT_GE(now, before);
  // One second of slack lets the clock tick over between the two readings.
  EXPECT_LE(now, before + 1);
  EXPECT_GE(real, now);
  EXPECT_LE(real, now + 1);
}

TEST(UnixNowTest, WholeSecondsOfTheWallTime) {
  struct Case {
    std::chrono::system_clock::time_point wall;
    int64_t want;
  };
  // Before the epoch, rounding shows: -1 ms floors to -1, where duration_cast would give 0.
  const std::vector<Case> cases = {
      {sys_seconds(100s), 100},
      {sys_seconds(100s) + 999ms, 100},
      {sys_seconds(0s) - 1ms, -1},  // floored, not cut toward 0
  };
  testing_util::FakeClock clock;
  for (const Case& c : cases) {
    clock.SetWall(c.wall);
    EXPECT_EQ(UnixNow(clock), c.want) << "input: " << c.wall.time_since_epoch().count();
  }
}

// The fake's wall time: tests date records by it and step it as a host's
// time is set, without bending the monotonic time.
TEST(FakeClockWallTest, MovesWithTheClockAndStepsAlone) {
  testing_util::FakeClock clock;
  const Clock::TimePoint start = clock.Now();
  clock.SetWall(sys_seconds(100s));
  EXPECT_EQ(clock.WallNow(), sys_seconds(100s));
  EXPECT_EQ(clock.Now(), start) << "setting the wall time moves nothing else";

  clock.Advance(600ms);
  EXPECT_EQ(clock.WallNow(), sys_seconds(100s) + 600ms);

  clock.SetWall(sys_seconds(50s));
  EXPECT_EQ(clock.WallNow(), sys_seconds(50s));
  EXPECT_EQ(clock.Now(), start + 600ms);

  // Advance moves both times: the wall goes from 50 s to 52 s, counted from the last SetWall.
  clock.Advance(2s);
  EXPECT_EQ(clock.WallNow(), sys_seconds(52s));
}

TEST(FakeClockWallTest, JumpingSleepMovesTheWallTime) {
  // In this mode SleepUntil moves the time itself, so the test does not wait 3 real seconds.
  testing_util::FakeClock clock(testing_util::FakeClock::Sleep::kJump);
  const auto before = clock.WallNow();
  clock.SleepUntil(clock.Now() + 3s);
  EXPECT_EQ(clock.WallNow(), before + 3s);
}

}  // namespace
}  // namespace base
