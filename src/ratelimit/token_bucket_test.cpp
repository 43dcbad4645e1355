/*
 * Drives TokenBucket on a fake clock and compares the exact deadlines that Wait slept on, or the
 * times that Book returned, with values worked out from the rate. Since a sleep moves the clock to
 * its deadline, one thread can run through long waits at once, and each later refill is counted
 * from there. The threaded test sorts the deadlines before comparing them. The event-loop test
 * instead lets Bookings drive many callers and checks totals within bounds.
 */
#include "ratelimit/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ratelimit/booking_test_support.h"
#include "testing_util/fake_clock.h"

namespace ratelimit {
namespace {

using testing_util::FakeClock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The first `burst` Waits bring the tokens to 0 and the next one to -1, so it sleeps 1/rate. On
// waking, the refill has brought the tokens back to 0 and the following Wait owes one interval
// again: at 8/s, deadlines 125 ms and 250 ms after the start.
TEST(TokenBucketTest, BurstPassesThenCallersWaitOneIntervalEach) {
  struct Case {
    double rate;
    int burst;
    nanoseconds interval;  // 1/rate
  };
  // Each rate has an interval of whole nanoseconds, so deadlines can be compared for equality:
  // 1/390.625 s is exactly 2560000 ns.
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
  // An hour at 8/s would refill 28800 tokens, but AdvanceTo caps them at the burst of 4, so the
  // fifth Wait has to sleep.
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
  // No time has passed since the bucket was built, so this changes the rate alone and leaves all
  // ten tokens in place.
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
  // Finds half a token and goes to -0.5, which takes 5 ms at 100/s. If SetRate did not first
  // credit the 50 ms at the old rate, they would count as 5 tokens and this call would not sleep.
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
    // The refused call returned before touching the tokens, so the full burst must still be there
    // and pass without a sleep.
    EXPECT_TRUE(bucket.Wait(c.burst).ok()) << "input: " << input;
    EXPECT_TRUE(clock.Sleeps().empty()) << "input: " << input;
  }
}

TEST(TokenBucketTest, ConcurrentCallersGetDistinctSlots) {
  constexpr int kThreads = 8;
  constexpr int kWaitsEach = 50;
  // An eighth of a second is exact in binary, so the 400 refills add up without rounding errors.
  const milliseconds interval(125);
  FakeClock clock(FakeClock::Sleep::kJump);
  TokenBucket bucket(8, 1, clock);
  const auto start = clock.Now();
  // Empties the bucket, so that each of the 400 Waits in the threads has to borrow a token and
  // sleep.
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
  // Wait claims its token under the lock but sleeps outside it, so threads may record their
  // deadlines out of order. Sorted, they must be one interval apart, with no gap or duplicate.
  std::sort(sleeps.begin(), sleeps.end());
  for (size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i], start + static_cast<int>(i + 1) * interval) << "input: slot " << i + 1;
  }
}

// Callers on event loops: each books, comes back at the booked time, a
// little late as a loop's timer is, and books again.
TEST(TokenBucketTest, BookingCallersKeepTheRateAndTakeTurns) {
  struct Case {
    double rate;
    int burst;
    int callers;
    nanoseconds late;  // after the booked time, at most
  };
  const std::vector<Case> cases = {
      {3906.25, 1, 1, milliseconds(1)},  // 1 Gb/s of 32000-byte blocks, the PID bucket
      {390.625, 1, 1, milliseconds(2)},
      {3906.25, 10, 1, nanoseconds(0)},
      {10, 10, 1, milliseconds(2)},  // the open bucket's slowest
      {3906.25, 10, 51, milliseconds(3)},  // the default connections at 1 Gb/s
      {3906.25, 1, 51, milliseconds(9)},
      {78.125, 10, 6, milliseconds(8)},  // 20 Mb/s
  };
  constexpr auto kAhead = milliseconds(2);
  constexpr auto kRun = std::chrono::seconds(10);
  for (const auto& c : cases) {
    const std::string input = std::to_string(c.rate) + "/s burst " + std::to_string(c.burst) + ", " +
                              std::to_string(c.callers) + " callers, late " + std::to_string(c.late.count()) + "ns";
    FakeClock clock(FakeClock::Sleep::kJump);
    TokenBucket bucket(c.rate, c.burst, clock);
    // Late by more than the booking lets go early would lose rate.
    const auto ahead = std::max<nanoseconds>(kAhead, c.late);
    const BookingRun run = Bookings(clock, [&] { return bucket.Book(64, ahead); }, c.callers, c.late, kRun);
    const double want = c.rate * std::chrono::duration<double>(kRun).count();
    const double lead = c.rate * std::chrono::duration<double>(ahead).count();
    // Beyond the rate, callers may get the burst the bucket starts with and the refill that Book
    // lends ahead. In the first case that is 39062.5 + 1 + 7.8125 + 1 tokens at most.
    EXPECT_LE(static_cast<double>(run.taken), want + c.burst + lead + 1) << "input: " << input;
    // kRun counts whole seconds, so this covers 9 of the 10. At 10/s that is 90 tokens, give or
    // take 1.9.
    const double steady = c.rate * static_cast<double>(kRun.count() - 1);
    EXPECT_NEAR(static_cast<double>(run.Steady()), steady, steady * 0.01 + 1) << "input: " << input;
    // Only fast cases can batch: 2 ms at 3906.25/s is a credit of 7.8, of which Book hands out
    // half, rounded down to 3. At 390.625/s the half rounds down to 0 and is raised to 1, so each
    // token costs a wake-up.
    if (c.rate > 1000) {
      EXPECT_LE(run.wakes * 2, run.taken) << "input: " << input << ": a wake-up per block";
    }
    ExpectTurns(run, 0.1, input);
  }
}

TEST(TokenBucketTest, BookQueuesBehindTheDebtOfSleepers) {
  FakeClock clock(FakeClock::Sleep::kJump);
  TokenBucket bucket(100, 1, clock);
  const auto start = clock.Now();
  ASSERT_TRUE(bucket.Wait(1).ok());
  ASSERT_TRUE(bucket.Wait(1).ok());  // slept to start + 10 ms, where the clock is now
  // The hook calls Book on the thread that is inside Wait, which works only because Wait releases
  // the mutex before it sleeps.
  clock.OnSleep([&] {
    // While a third sleeps on the token due at start + 20 ms, the next is due at 30 ms.
    const Grant grant = bucket.Book(5, nanoseconds(0));
    EXPECT_EQ(grant.count, 1);
    EXPECT_EQ(grant.at, start + milliseconds(30));
  });
  ASSERT_TRUE(bucket.Wait(1).ok());
  clock.OnSleep({});
  // The clock is now at start + 20 ms and the tokens are at -1, for the booking made in the hook.
  // This one makes them -2, due 20 ms from now.
  const Grant grant = bucket.Book(5, nanoseconds(0));
  EXPECT_EQ(grant.count, 1);
  EXPECT_EQ(grant.at, start + milliseconds(40));
}

}  // namespace
}  // namespace ratelimit
