// Whether a line delivers what it was sold at. Stateless; safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "types/external_nic_info.h"

namespace collector {

// The share of the targeted rate a test must reach unless configured.
inline constexpr double kDefaultShare = 0.9;
// How long a line may go without a report before its last verdict no
// longer stands, and how far back its tests are counted, unless configured.
inline constexpr std::chrono::seconds kDefaultStaleAfter = std::chrono::hours(48);
inline constexpr std::chrono::seconds kDefaultWindow = std::chrono::hours(7 * 24);

struct VerdictRule {
  double share = kDefaultShare;
  std::chrono::seconds stale_after = kDefaultStaleAfter;
  std::chrono::seconds window = kDefaultWindow;
};

struct Judgement {
  // "meets", "short", "failed", "no contract" or "stale".
  const char* verdict;
  // The record key of the 95th percentile the rate was judged on: "nbw_95"
  // or "abw_95".
  const char* judged_on;
};

// One test on its own: "failed" when the run failed ("res" not 0), "no
// contract" without a contracted rate ("ebw" 0), else "meets" when its 95th
// percentile reaches `share` of the rate it targeted ("ebw" times "ebwp"
// percent), else "short". The NIC figure counts every byte the line carried
// and is used when the record has one; a run without a statistics NIC
// reports NIC rates of 0, and then the application's figure is used. The
// 95th percentile forgives the ramp-up of a test.
Judgement JudgeTest(const types::ExternalNicInfo& test, double share);

// A line by its last test at `now` (Unix seconds): "stale" when that test
// ended more than `rule.stale_after` ago, else the test's own verdict.
Judgement JudgeLine(const types::ExternalNicInfo& last, const VerdictRule& rule, int64_t now);

}  // namespace collector
