#include "base/stop_signal.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "testing_util/fake_clock.h"
#include "testing_util/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A wait on a fake clock, in a thread of its own.
class StopSignalOnAClockTest : public ::testing::Test {
 protected:
  // Returns once the wait listens to the clock, so that it is there to see
  // the jumps that follow.
  std::future<bool> WaitFor(std::chrono::nanoseconds timeout) {
    const Clock::TimePoint deadline = clock_.Now() + timeout;
    auto waited = std::async(std::launch::async, [this, deadline] { return signal_.WaitUntil(clock_, deadline); });
    EXPECT_TRUE(testing_util::WaitUntil([&] {
      return clock_.listeners() == 1 || waited.wait_for(0s) == std::future_status::ready;
    }));
    return waited;
  }

  static bool Ended(std::future<bool>& waited) { return waited.wait_for(10s) == std::future_status::ready; }

  testing_util::FakeClock clock_;
  StopSignal signal_;
};

TEST_F(StopSignalOnAClockTest, EndsWhenTheClockReachesTheDeadline) {
  auto waited = WaitFor(2s);
  clock_.Advance(1s);
  clock_.Advance(1s);
  ASSERT_TRUE(Ended(waited));
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(clock_.listeners(), 0u);
}

TEST_F(StopSignalOnAClockTest, EndsWhenClosedBeforeTheDeadline) {
  auto waited = WaitFor(2s);
  clock_.Advance(1999ms);
  signal_.Close();
  ASSERT_TRUE(Ended(waited));
  EXPECT_TRUE(waited.get());
}

TEST_F(StopSignalOnAClockTest, APassedDeadlineEndsAtOnce) {
  auto waited = WaitFor(0s);
  ASSERT_TRUE(Ended(waited));
  EXPECT_FALSE(waited.get());
}

}  // namespace
}  // namespace base
