/*
 * Drives the statistics with hand-made counters on a fake clock, so that elapsed time is exact and
 * no test waits for real seconds. A table of scenarios feeds successive copies under one key and
 * compares the rates or the error after each step. Two further tests cover what the store keeps
 * per key: that one connection's copies leave another's alone, and that a connection no longer
 * seen is dropped while a busy one stays.
 */
#include "speedstat/speed_statistics.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/fake_clock.h"

namespace speedstat {
namespace {

using calculator::kStatFirstly;
using speedtest::SpeedStat;
using speedtest::SpeedStatResult;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Sets the seven fields that Same compares; the delivery figures after them are left out of both.
const SpeedStatResult kFailed{-1, -1, -1, -1, -1, -1, -1};

std::string Describe(const SpeedStatResult& r) {
  return "{SendBitps " + std::to_string(r.SendBitps) + " Sendps " + std::to_string(r.Sendps) + " Sendwait " +
         std::to_string(r.Sendwait) + " RecvBitps " + std::to_string(r.RecvBitps) + " Recvps " +
         std::to_string(r.Recvps) + " Recvwait " + std::to_string(r.Recvwait) + " Interval " +
         std::to_string(r.Interval) + "}";
}

// Exact equality suits these inputs, whose quotients come out whole, and it also matches infinity
// with infinity, where a difference against a tolerance would give NaN.
bool Same(const SpeedStatResult& a, const SpeedStatResult& b) {
  return a.SendBitps == b.SendBitps && a.Sendps == b.Sendps && a.Sendwait == b.Sendwait &&
         a.RecvBitps == b.RecvBitps && a.Recvps == b.Recvps && a.Recvwait == b.Recvwait && a.Interval == b.Interval;
}

SpeedStat Counters(int64_t send_byte, int64_t send_count, int64_t recv_byte, int64_t recv_count) {
  SpeedStat s;
  s.SendByte = send_byte;
  s.SendCount = send_count;
  s.RecvByte = recv_byte;
  s.RecvCount = recv_count;
  return s;
}

// A failed step still replaces the stored copy, so the next step is rated from it. In the
// same-second scenario the last step counts from 1000 bytes, not 0: (3000 - 1000) * 8 / 1 s =
// 16000 bits per second, and 1000 ms / 20 sends = 50 ms.
TEST(SpeedStatisticsTest, RatesBetweenCopies) {
  struct Step {
    int64_t at;
    SpeedStat stat;
    // Empty when the step must succeed.
    std::string want_err;
    SpeedStatResult want;
  };
  struct Scenario {
    std::string name;
    std::vector<Step> steps;
  };
  // For the two seconds of reads: 2000 bytes * 8 / 2 s = 8000, 10 reads / 2 s = 5, and 2000 ms /
  // 10 reads = 200. No sends means a division by zero, hence the infinite wait.
  const std::vector<Scenario> scenarios = {
      {"one second of writes",
       {{100, Counters(0, 0, 0, 0), kStatFirstly, kFailed},
        {101, Counters(1000000, 100, 0, 0), "", {8000000, 100, 10, 0, 0, kInf, 1}}}},
      {"two seconds of reads",
       {{100, Counters(0, 0, 500, 5), kStatFirstly, kFailed},
        {102, Counters(0, 0, 2500, 15), "", {0, 0, kInf, 8000, 5, 200, 2}}}},
      {"same second, then the next",
       {{100, Counters(0, 0, 0, 0), kStatFirstly, kFailed},
        {100, Counters(1000, 10, 0, 0), kDiffLessThanZero, kFailed},
        {101, Counters(3000, 30, 0, 0), "", {16000, 20, 50, 0, 0, kInf, 1}}}},
      {"clock stepped back",
       {{100, Counters(0, 0, 0, 0), kStatFirstly, kFailed},
        {99, Counters(1000, 10, 0, 0), kDiffLessThanZero, kFailed},
        {100, Counters(2000, 20, 0, 0), "", {8000, 10, 100, 0, 0, kInf, 1}}}},
      {"send counters reset",
       {{100, Counters(0, 0, 0, 0), kStatFirstly, kFailed},
        {101, Counters(5000, 50, 0, 0), "", {40000, 50, 20, 0, 0, kInf, 1}},
        {102, Counters(1000, 10, 0, 0), kDiffLessThanZero, kFailed},
        {103, Counters(2000, 20, 0, 0), "", {8000, 10, 100, 0, 0, kInf, 1}}}},
      {"only the send count went back",
       {{100, Counters(0, 5, 0, 0), kStatFirstly, kFailed},
        {101, Counters(100, 4, 0, 0), kDiffLessThanZero, kFailed}}},
      {"receive counters going back are not checked",
       {{100, Counters(0, 0, 1000, 10), kStatFirstly, kFailed},
        {101, Counters(0, 0, 500, 5), "", {0, 0, kInf, -4000, -5, -200, 1}}}},
  };
  for (const Scenario& sc : scenarios) {
    // Declared before the statistics, which hold on to it and must be destroyed first.
    testing_util::FakeClock clock;
    SpeedStatistics stats(seconds(2), hours(1), clock);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& s = sc.steps[i];
      // Set before Stat, which stamps the copy with this time.
      clock.SetUnixNow(s.at);
      const auto [got, err] = stats.Stat("conn", s.stat);
      EXPECT_EQ(err.message(), s.want_err) << "input: " << sc.name << ", step " << i;
      EXPECT_TRUE(Same(got, s.want)) << "input: " << sc.name << ", step " << i << ": got " << Describe(got)
                                     << ", want " << Describe(s.want);
    }
  }
}

TEST(SpeedStatisticsTest, KeysAreIndependent) {
  testing_util::FakeClock clock;
  clock.SetUnixNow(100);
  auto stats = NewSpeedStatistics(seconds(2), hours(1), clock);
  (void)stats->Stat("a", Counters(0, 0, 0, 0));
  clock.SetUnixNow(101);
  EXPECT_EQ(stats->Stat("b", Counters(0, 0, 0, 0)).second.message(), kStatFirstly);
  clock.SetUnixNow(102);
  const auto [got, err] = stats->Stat("a", Counters(800, 8, 0, 0));
  EXPECT_TRUE(err.ok()) << err.message();
  // 800 bytes * 8 / 2 s. Had the copy of "b" at 101 replaced that of "a", the interval would be 1.
  EXPECT_EQ(got.SendBitps, 3200);
  EXPECT_EQ(got.Interval, 2);
}

TEST(SpeedStatisticsTest, IdleConnectionIsForgottenBusyOneIsNot) {
  testing_util::FakeClock clock;
  clock.SetUnixNow(100);
  // Two one-second intervals, swept at every Stat a second apart.
  auto stats = NewSpeedStatistics(seconds(2), milliseconds(5), clock);
  (void)stats->Stat("idle", Counters(0, 0, 0, 0));
  (void)stats->Stat("busy", Counters(0, 0, 0, 0));
  // Ends at 103, when "idle" is 3 s old, past the 2 s limit, while "busy" was renewed each second.
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(seconds(1));
    const auto [got, err] = stats->Stat("busy", Counters(i, i, 0, 0));
    EXPECT_TRUE(err.ok()) << "input: second " << i << ": " << err.message();
  }
  // Checked before the next Stat, which stores "idle" anew.
  ASSERT_EQ(stats->Len(), 1u);
  EXPECT_EQ(stats->Stat("idle", Counters(0, 0, 0, 0)).second.message(), kStatFirstly);
}

}  // namespace
}  // namespace speedstat
