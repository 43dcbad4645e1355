#include "ratelimit/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/fake_clock.h"

namespace ratelimit {
namespace {

using testing_util::FakeClock;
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
    FakeClock clock(FakeClock::Sleep::kJump);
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
  FakeClock clock(FakeClock::Sleep::kJump);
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
  FakeClock clock(FakeClock::Sleep::kJump);
  TokenBucket bucket(10, 10, clock);
  bucket.SetRate(1);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.Wait(1).ok());
  EXPECT_TRUE(clock.Sleeps().empty()) << "a full bucket stays full across a rate change";
}

TEST(TokenBucketTest, SetRateAppliesOnlyFromNowOn) {
  FakeClock clock(FakeClock::Sleep::kJump);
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
    FakeClock clock(FakeClock::Sleep::kJump);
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
  FakeClock clock(FakeClock::Sleep::kJump);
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

// A caller on an event loop: it takes what TryTake grants and comes back at
// `next`, a little late as a loop's timer is.
TEST(TokenBucketTest, TryTakeKeepsTheRateOfACallerThatComesBackLate) {
  struct Case {
    double rate;
    int burst;
    nanoseconds late;  // after `next`, at most
  };
  const std::vector<Case> cases = {
      {3906.25, 1, milliseconds(1)},  // 1 Gb/s of 32000-byte blocks, the PID bucket
      {390.625, 1, milliseconds(2)},
      {3906.25, 10, nanoseconds(0)},
      {10, 10, milliseconds(2)},  // the open bucket's slowest
  };
  constexpr auto kAhead = milliseconds(2);
  constexpr auto kRun = std::chrono::seconds(10);
  for (const auto& c : cases) {
    const std::string input = std::to_string(c.rate) + "/s burst " + std::to_string(c.burst) + " late " +
                              std::to_string(c.late.count()) + "ns";
    FakeClock clock(FakeClock::Sleep::kJump);
    TokenBucket bucket(c.rate, c.burst, clock);
    const auto end = clock.Now() + kRun;
    int64_t taken = 0;
    int64_t calls = 0;
    for (int i = 0; clock.Now() < end; ++i) {
      const Grant grant = bucket.TryTake(64, kAhead);
      taken += grant.count;
      ++calls;
      ASSERT_GE(grant.next, clock.Now()) << "input: " << input;
      clock.Advance(grant.next - clock.Now() + c.late * (i % 4) / 3);
    }
    const double want = c.rate * std::chrono::duration<double>(kRun).count();
    EXPECT_GE(static_cast<double>(taken), want - 1) << "input: " << input;
    EXPECT_LE(static_cast<double>(taken), want + c.burst + c.rate * 0.002 + 1) << "input: " << input;
    if (c.rate > 1000) {
      EXPECT_LE(calls * 2, taken) << "input: " << input << ": a wake-up per block";
    }
  }
}

TEST(TokenBucketTest, TryTakeWaitsBehindTheDebtOfSleepers) {
  FakeClock clock(FakeClock::Sleep::kJump);
  TokenBucket bucket(100, 1, clock);
  const auto start = clock.Now();
  ASSERT_TRUE(bucket.Wait(1).ok());
  ASSERT_TRUE(bucket.Wait(1).ok());  // slept to start + 10 ms, where the clock is now
  clock.OnSleep([&] {
    // While a third sleeps on the token due at start + 20 ms, nothing is left.
    const Grant grant = bucket.TryTake(5, nanoseconds(0));
    EXPECT_EQ(grant.count, 0);
    EXPECT_EQ(grant.next, start + milliseconds(30));
  });
  ASSERT_TRUE(bucket.Wait(1).ok());
  clock.OnSleep({});
  const Grant grant = bucket.TryTake(5, nanoseconds(0));
  EXPECT_EQ(grant.count, 0);
  EXPECT_EQ(grant.next, start + milliseconds(30));
}

}  // namespace
}  // namespace ratelimit
