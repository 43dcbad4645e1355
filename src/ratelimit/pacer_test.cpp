#include "ratelimit/pacer.h"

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

TEST(PacerTest, SlotsAreOneOverRateApart) {
  struct Case {
    int64_t rate;
    nanoseconds slot;
  };
  const std::vector<Case> cases = {
      {1, std::chrono::seconds(1)},
      {4, milliseconds(250)},
      {3, nanoseconds(333333333)},
      {1000, milliseconds(1)},
  };
  for (const auto& c : cases) {
    FakeClock clock(FakeClock::Sleep::kJump);
    Pacer pacer(c.rate, 1, clock);
    const auto start = clock.Now();
    for (int i = 0; i < 4; ++i) pacer.Take();
    EXPECT_EQ(clock.Sleeps(), (std::vector{start + c.slot, start + 2 * c.slot, start + 3 * c.slot}))
        << "input: " << c.rate << "/s";
  }
}

TEST(PacerTest, IdleBanksAtMostTheSlack) {
  struct Case {
    nanoseconds idle;
    int pass_at_once;
    nanoseconds then_wait;  // of the next caller
  };
  // 4 slots per second, slack 10, after one caller has just been let through.
  const std::vector<Case> cases = {
      {nanoseconds(0), 0, milliseconds(250)},
      {milliseconds(100), 0, milliseconds(150)},
      {milliseconds(250), 1, milliseconds(250)},
      {milliseconds(850), 3, milliseconds(150)},
      {milliseconds(2500), 10, milliseconds(250)},
      {milliseconds(2600), 10, milliseconds(250)},
      {std::chrono::hours(1), 10, milliseconds(250)},
  };
  for (const auto& c : cases) {
    FakeClock clock(FakeClock::Sleep::kJump);
    Pacer pacer(4, 10, clock);
    for (int i = 0; i < 11; ++i) pacer.Take();  // the fresh pacer's slack, then one wait
    ASSERT_EQ(clock.Sleeps().size(), 1u) << "input: " << c.idle.count() << "ns";
    clock.Advance(c.idle);
    const auto after_idle = clock.Now();
    for (int i = 0; i < c.pass_at_once; ++i) pacer.Take();
    EXPECT_EQ(clock.Sleeps().size(), 1u) << "input: " << c.idle.count() << "ns";
    pacer.Take();
    EXPECT_EQ(clock.Sleeps().back() - after_idle, c.then_wait)
        << "input: " << c.idle.count() << "ns";
  }
}

TEST(PacerTest, ConcurrentCallersGetDistinctSlots) {
  constexpr int kThreads = 8;
  constexpr int kTakesEach = 50;
  constexpr int kSlack = 10;
  const milliseconds slot(10);
  FakeClock clock(FakeClock::Sleep::kJump);
  Pacer pacer(100, kSlack, clock);
  const auto start = clock.Now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTakesEach; ++i) pacer.Take();
    });
  }
  for (auto& t : threads) t.join();

  auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), size_t{kThreads * kTakesEach - kSlack});
  std::sort(sleeps.begin(), sleeps.end());
  for (size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i], start + static_cast<int>(i + 1) * slot) << "input: slot " << i + 1;
  }
}

TEST(PacerTest, BookBooksTheNextSlotsInTheOrderCallersCome) {
  FakeClock clock(FakeClock::Sleep::kJump);
  Pacer pacer(100, 10, clock);  // a slot every 10 ms
  const auto start = clock.Now();
  constexpr auto kAhead = milliseconds(100);  // batches of 5 slots
  struct Step {
    milliseconds advance;  // before the call
    int64_t max;
    int64_t want_count;
    milliseconds want_at;  // after start: the last slot's, less kAhead
  };
  const std::vector<Step> steps = {
      {milliseconds(0), 16, 5, milliseconds(-150)},  // the fresh pacer's slack, from -90 ms
      {milliseconds(0), 2, 2, milliseconds(-130)},
      {milliseconds(0), 16, 5, milliseconds(-80)},
      {milliseconds(0), 16, 5, milliseconds(-30)},
      {milliseconds(0), 16, 5, milliseconds(20)},  // slots to 120 ms: booked ahead of time
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    clock.Advance(step.advance);
    const Grant grant = pacer.Book(step.max, kAhead);
    EXPECT_EQ(grant.count, step.want_count) << "input: step " << i;
    EXPECT_EQ(grant.at - start, step.want_at) << "input: step " << i;
  }
  pacer.Take();
  EXPECT_EQ(clock.Sleeps(), std::vector{start + milliseconds(130)}) << "Take queues behind Book";
  clock.Advance(milliseconds(5000));
  const Grant idle = pacer.Book(16, kAhead);
  EXPECT_EQ(idle.at - start, milliseconds(130 + 5000 - 90 + 40 - 100)) << "idle banks only the slack";
}

// The connections of a line on event loops: each books, comes back at the
// booked time, a little late as a loop's timer is, and books again. They
// keep the line's rate, take turns, and a loop wakes once for a batch of
// blocks instead of once a block.
TEST(PacerTest, BookingCallersKeepTheRateAndTakeTurns) {
  struct Case {
    int64_t rate;
    int callers;
    nanoseconds late;  // after the booked time, at most
  };
  const std::vector<Case> cases = {
      {3906, 51, milliseconds(3)},  // 1 Gb/s of 32000-byte blocks, the default connections
      {3906, 1, nanoseconds(0)},
      {3906, 6, milliseconds(9)},
      {78, 6, milliseconds(8)},  // 20 Mb/s
      {390, 6, milliseconds(8)},
      {10, 3, milliseconds(2)},  // fewer slots than a batch borrows
  };
  constexpr auto kRun = std::chrono::seconds(10);
  constexpr int64_t kMax = 16;
  for (const auto& c : cases) {
    const std::string input = std::to_string(c.rate) + "/s, " + std::to_string(c.callers) + " callers, late " +
                              std::to_string(c.late.count()) + "ns";
    FakeClock clock(FakeClock::Sleep::kJump);
    Pacer pacer(c.rate, 10, clock);
    const BookingRun run =
        Bookings(clock, [&] { return pacer.Book(kMax, kLoopLateness); }, c.callers, c.late, kRun);
    const double want = static_cast<double>(c.rate) * std::chrono::duration<double>(kRun).count();
    EXPECT_LE(static_cast<double>(run.taken), want + 10 + static_cast<double>(c.rate) * 0.01 + 1) << "input: " << input;
    const double steady = static_cast<double>(c.rate) * static_cast<double>(kRun.count() - 1);
    EXPECT_NEAR(static_cast<double>(run.Steady()), steady, steady * 0.01 + 1) << "input: " << input;
    if (c.rate > 1000) {
      EXPECT_LE(run.wakes * 4, run.taken) << "input: " << input << ": a wake-up per block";
    }
    ExpectTurns(run, 0.1, input);
  }
}

}  // namespace
}  // namespace ratelimit
