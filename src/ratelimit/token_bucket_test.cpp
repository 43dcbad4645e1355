#include "ratelimit/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ratelimit/jump_clock.h"

namespace ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(TokenBucketTest, BurstPassesThenCallersWaitOneIntervalEach) {
  struct Case {
    double rate;
    int burst;
    nanoseconds interval;  // 1/rate
  };
  const std::vector<Case> cases = {
      {8, 10, milliseconds(125)},
      {390.625, 10, nanoseconds(2560000)},
      {1, 1, std::chrono::seconds(1)},
      {0.5, 3, std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    const std::string input = std::to_string(c.rate) + "/s burst " + std::to_string(c.burst);
    JumpClock clock;
    TokenBucket bucket(c.rate, c.burst, clock);
    const auto start = clock.Now();
    for (int i = 0; i < c.burst; ++i) ASSERT_TRUE(bucket.Wait(1).ok()) << "input: " << input;
    EXPECT_TRUE(clock.Sleeps().empty()) << "input: " << input;
    ASSERT_TRUE(bucket.Wait(1).ok()) << "input: " << input;
    ASSERT_TRUE(bucket.Wait(1).ok()) << "input: " << input;
    EXPECT_EQ(clock.Sleeps(), (std::vector{start + c.interval, start + 2 * c.interval})) << "input: " << input;
  }
}

TEST(TokenBucketTest, IdleRefillStopsAtBurst) {
  JumpClock clock;
  TokenBucket bucket(8, 4, clock);
  ASSERT_TRUE(bucket.Wait(4).ok());
  clock.Advance(std::chrono::hours(1));
  const auto after_idle = clock.Now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(bucket.Wait(1).ok());
  EXPECT_TRUE(clock.Sleeps().empty());
  ASSERT_TRUE(bucket.Wait(1).ok());
  EXPECT_EQ(clock.Sleeps(), std::vector{after_idle + milliseconds(125)});
}

TEST(TokenBucketTest, SetRateKeepsTheTokensHeld) {
  JumpClock clock;
  TokenBucket bucket(10, 10, clock);
  bucket.SetRate(1);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.Wait(1).ok());
  EXPECT_TRUE(clock.Sleeps().empty()) << "a full bucket stays full across a rate change";
}

TEST(TokenBucketTest, SetRateAppliesOnlyFromNowOn) {
  JumpClock clock;
  TokenBucket bucket(10, 10, clock);
  ASSERT_TRUE(bucket.Wait(10).ok());
  const auto start = clock.Now();
  clock.Advance(milliseconds(50));  // half a token at 10/s
  bucket.SetRate(100);              // the other half takes 5 ms
  ASSERT_TRUE(bucket.Wait(1).ok());
  EXPECT_EQ(clock.Sleeps(), std::vector{start + milliseconds(55)});
}

TEST(TokenBucketTest, MoreThanTheBurstFailsWithoutTakingTokens) {
  struct Case {
    int burst;
    int n;
    std::string want_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {10, 11, "wait(n=11) exceeds limiter's burst 10"},
      {1, 2, "wait(n=2) exceeds limiter's burst 1"},
      {10, 10, ""},
      {1, 1, ""},
  };
  for (const auto& c : cases) {
    const std::string input = "burst " + std::to_string(c.burst) + " n " + std::to_string(c.n);
    JumpClock clock;
    TokenBucket bucket(1, c.burst, clock);
    const base::Status status = bucket.Wait(c.n);
    if (c.want_error.empty()) {
      EXPECT_TRUE(status.ok()) << "input: " << input << " error: " << status.message();
      continue;
    }
    EXPECT_EQ(status.message(), c.want_error) << "input: " << input;
    EXPECT_TRUE(bucket.Wait(c.burst).ok()) << "input: " << input;
    EXPECT_TRUE(clock.Sleeps().empty()) << "input: " << input;
  }
}

TEST(TokenBucketTest, ConcurrentCallersGetDistinctSlots) {
  constexpr int kThreads = 8;
  constexpr int kWaitsEach = 50;
  const milliseconds interval(125);
  JumpClock clock;
  TokenBucket bucket(8, 1, clock);
  const auto start = clock.Now();
  ASSERT_TRUE(bucket.Wait(1).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWaitsEach; ++i) EXPECT_TRUE(bucket.Wait(1).ok());
    });
  }
  for (auto& t : threads) t.join();

  auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), size_t{kThreads * kWaitsEach});
  std::sort(sleeps.begin(), sleeps.end());
  for (size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i], start + static_cast<int>(i + 1) * interval) << "input: slot " << i + 1;
  }
}

}  // namespace
}  // namespace ratelimit
