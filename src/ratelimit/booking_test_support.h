// Callers that share a pacer or a bucket as the connections of a line on
// event loops do: each books, comes back at the booked time (a little late,
// as a loop's timer is), takes what it booked and books again. Driven by a
// fake clock, so seconds of traffic run in microseconds. For tests only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ratelimit/grant.h"
#include "testing_util/fake_clock.h"

namespace ratelimit {

struct BookingRun {
  std::vector<std::vector<int64_t>> perSecond;  // [caller][second]: blocks taken
  int64_t taken = 0;
  int64_t wakes = 0;  // times the clock had to move for a caller

  // Blocks taken after the first second, when every caller has its turn.
  int64_t Steady() const {
    int64_t sum = 0;
    for (const auto& seconds : perSecond) {
      for (size_t s = 1; s < seconds.size(); ++s) sum += seconds[s];
    }
    return sum;
  }
};

// `callers` callers of `book` for `run`; a caller comes back up to `late`
// after the time it was given.
inline BookingRun Bookings(testing_util::FakeClock& clock, const std::function<Grant()>& book, int callers,
                           std::chrono::nanoseconds late, std::chrono::seconds run) {
  const auto start = clock.Now();
  const auto end = start + run;
  BookingRun out{std::vector<std::vector<int64_t>>(callers, std::vector<int64_t>(run.count())), 0, 0};
  std::vector<base::Clock::TimePoint> due(callers, start);
  std::vector<int64_t> held(callers, 0);
  for (int i = 0;; ++i) {
    // The earliest caller goes next; equal times in caller order, as a loop runs them.
    const auto next = std::min_element(due.begin(), due.end());
    if (*next >= end) break;
    const auto caller = static_cast<size_t>(next - due.begin());
    if (*next > clock.Now()) {
      clock.Advance(*next - clock.Now() + late * (i % 4) / 3);
      ++out.wakes;
    }
    if (clock.Now() >= end) break;
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count();
    out.perSecond[caller][second] += held[caller];
    out.taken += held[caller];
    const Grant grant = book();
    held[caller] = grant.count;
    *next = std::max(grant.at, clock.Now() + std::chrono::nanoseconds(1));
  }
  return out;
}

// Every caller took within `spread` of the callers' mean over the run, and
// something in every second after the first.
inline void ExpectTurns(const BookingRun& run, double spread, const std::string& input) {
  const double mean = static_cast<double>(run.taken) / static_cast<double>(run.perSecond.size());
  for (size_t caller = 0; caller < run.perSecond.size(); ++caller) {
    const auto& seconds = run.perSecond[caller];
    int64_t total = 0;
    for (const int64_t n : seconds) total += n;
    EXPECT_NEAR(static_cast<double>(total), mean, spread * mean) << "input: " << input << ", caller " << caller;
    for (size_t s = 1; s < seconds.size(); ++s) {
      EXPECT_GT(seconds[s], 0) << "input: " << input << ", caller " << caller << ", second " << s;
    }
  }
}

}  // namespace ratelimit
