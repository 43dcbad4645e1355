#include "collector/verdict.h"

#include <string>

#include <gtest/gtest.h>

#include "collector/test_records.h"

namespace collector {
namespace {

constexpr int64_t kJudgedAt = 1'700'000'000;
constexpr int64_t kStaleAfter = 2 * 86400;

TEST(VerdictTest, JudgesALineAgainstWhatItTargeted) {
  const struct {
    const char* name;
    int64_t res;
    double nic95, app95, contracted;
    int64_t percent;
    double share;
    int64_t age;  // seconds since the test ended
    const char* verdict;
    const char* judged_on;
  } cases[] = {
      {"at the share", 0, 90e6, 80e6, 100e6, 100, 0.9, 60, "meets", "nbw_95"},
      {"just under the share", 0, 89.9e6, 95e6, 100e6, 100, 0.9, 60, "short", "nbw_95"},
      {"all of it at share 1", 0, 100e6, 0, 100e6, 100, 1.0, 60, "meets", "nbw_95"},
      {"half at share 0.5", 0, 50e6, 0, 100e6, 100, 0.5, 60, "meets", "nbw_95"},
      {"above the contract", 0, 120e6, 0, 100e6, 100, 0.9, 60, "meets", "nbw_95"},
      {"no NIC figures: the application's", 0, 0, 10.27e6, 10e6, 100, 0.9, 60, "meets", "abw_95"},
      {"no NIC figures, short", 0, 0, 8.99e6, 10e6, 100, 0.9, 60, "short", "abw_95"},
      {"nothing moved", 0, 0, 0, 100e6, 100, 0.9, 60, "short", "abw_95"},
      {"targeted half, reached", 0, 45e6, 0, 100e6, 50, 0.9, 60, "meets", "nbw_95"},
      {"targeted half, under", 0, 44.9e6, 0, 100e6, 50, 0.9, 60, "short", "nbw_95"},
      {"percent 0 is the tool's 100", 0, 89.9e6, 0, 100e6, 0, 0.9, 60, "short", "nbw_95"},
      {"failed run", 5, 0, 0, 100e6, 100, 0.9, 60, "failed", nullptr},
      {"failed run with rates", 1, 95e6, 95e6, 100e6, 100, 0.9, 60, "failed", nullptr},
      {"no contract", 0, 95e6, 95e6, 0, 100, 0.9, 60, "no contract", nullptr},
      {"failed without contract", 5, 0, 0, 0, 100, 0.9, 60, "failed", nullptr},
      {"reported just within the time", 0, 95e6, 0, 100e6, 100, 0.9, kStaleAfter, "meets", "nbw_95"},
      {"stale", 0, 95e6, 0, 100e6, 100, 0.9, kStaleAfter + 1, "stale", nullptr},
      {"stale after a failure", 5, 0, 0, 100e6, 100, 0.9, kStaleAfter + 1, "stale", nullptr},
  };
  for (const auto& c : cases) {
    types::ExternalNicInfo r = LineRecord("SN", "ppp0", "tx", kJudgedAt - c.age, c.nic95, c.contracted);
    r.Result = c.res;
    r.NICBps = c.nic95;  // the NIC figures are there or not together
    r.Bps95 = c.app95;
    r.ExpBpsPercent = c.percent;
    const Judgement j = JudgeLine(r, {.share = c.share, .stale_after = std::chrono::seconds(kStaleAfter)}, kJudgedAt);
    EXPECT_STREQ(j.verdict, c.verdict) << "input: " << c.name;
    if (c.judged_on != nullptr) {
      EXPECT_STREQ(j.judged_on, c.judged_on) << "input: " << c.name;
    }
  }
}

}  // namespace
}  // namespace collector
