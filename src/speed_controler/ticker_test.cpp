/*
 * Checks on the real clock that ticks arrive until Stop, and that Stop ends a wait that would
 * otherwise last an hour.
 */
#include "speed_controler/ticker.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing_util/wait.h"

namespace speed_controler {
namespace {

TEST(TickerTest, TicksUntilStopped) {
  auto ticker = NewTicker(std::chrono::milliseconds(1));
  EXPECT_TRUE(ticker->WaitTick());
  EXPECT_TRUE(ticker->WaitTick());
  ticker->Stop();
  EXPECT_FALSE(ticker->WaitTick());
  EXPECT_FALSE(ticker->WaitTick());
}

TEST(TickerTest, StopEndsAWaitInProgress) {
  auto ticker = NewTicker(std::chrono::hours(1));
  std::atomic<bool> done = false;
  bool ticked = true;
  std::thread loop([&] {
    ticked = ticker->WaitTick();
    done = true;
  });
  // Stop may run before or after the thread enters WaitTick; both must yield false. `ticked` is
  // not atomic, so it is read only after the join.
  ticker->Stop();
  EXPECT_TRUE(testing_util::WaitUntil([&] { return done.load(); }));
  loop.join();
  EXPECT_FALSE(ticked);
}

}  // namespace
}  // namespace speed_controler
