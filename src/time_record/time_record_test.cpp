#include "time_record/time_record.h"

#include <vector>

#include <gtest/gtest.h>

#include "testing_util/fake_clock.h"

namespace time_record {
namespace {

TEST(TRecTest, GetRunSecViews) {
  struct Step {
    int64_t now;
    bool mark_start;  // run MarkStart instead of GetRunSec
    bool since_start;
    int64_t want;
  };
  const std::vector<Step> steps = {
      {103, false, false, 3},  // since creation at 100
      {106, false, false, 3},
      {110, false, true, 10},  // since start, whatever came between
      {111, false, false, 1},  // the since-start call moved the mark too
      {111, false, false, 0},
      {200, true, false, 0},
      {201, false, false, 1},
      {205, false, true, 5},
  };
  testing_util::FakeClock clock;
  clock.SetUnixNow(100);
  auto rec = NewTRec(clock);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    clock.SetUnixNow(s.now);
    if (s.mark_start) {
      rec->MarkStart();
      continue;
    }
    EXPECT_EQ(rec->GetRunSec(s.since_start), s.want) << "input: step " << i << " at " << s.now;
  }
}

TEST(TRecTest, RealClockStartsAtZero) {
  auto rec = NewTRec();
  EXPECT_LE(rec->GetRunSec(true), 1);
}

}  // namespace
}  // namespace time_record
