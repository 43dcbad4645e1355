/*
 * Runs CalCount over one table of given counts, computed counts, the cap and the failures,
 * comparing count, status and message each time.
 */
#include "common/count.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

struct CountCase {
  int64_t user_count;
  int64_t bandwidth;
  std::string mode;
  int64_t want_count;
  std::string want_error;  // empty: success
};

TEST(CalCountTest, Table) {
  // A user count of 0 selects the computed path: 100 Mb/s / 20 + 1 = 6, and 19980 Mb/s gives
  // exactly 1000, while 20000 Mb/s gives 1001 and is capped. Division truncates toward zero, so
  // -19 / 20 becomes 0 and the count 1.
  const std::vector<CountCase> cases = {
      {7, 123456789, "tx", 7, ""},
      {1000, 0, "tx", 1000, ""},
      {1001, 0, "tx", 1001, "userCount(1001) > CountMax(1000)"},
      {-3, 100000000, "tx", -3, "userCount(-3) < 0"},
      {0, 0, "tx", 1, ""},
      {0, 19000000, "tx", 1, ""},
      {0, 20000000, "tx", 2, ""},
      {0, 100000000, "tx", 6, ""},
      {0, 1000000000, "tx", 51, ""},
      {0, 19980000000, "tx", 1000, ""},
      {0, 20000000000, "tx", 1000, ""},
      {0, 100000000, "rx", 6, ""},
      {0, 100000000, "rx_url", 3, ""},
      {0, 100000000, "cdn_url", 11, ""},
      {0, 1999999, "cdn_url", 1, ""},
      {0, 100000000, "other", 6, ""},
      // Bandwidths of zero or below are not scaled to megabits.
      {0, -100000000, "tx", -4999999, "cal count(-4999999) < 0"},
      {0, -20, "tx", 0, "cal count(0) < 0"},
      {0, -19, "tx", 1, ""},
  };
  for (const CountCase& c : cases) {
    const CountResult got = CalCount(c.user_count, c.bandwidth, c.mode);
    const std::string input = std::to_string(c.user_count) + ", " + std::to_string(c.bandwidth) + ", " + c.mode;
    // The count is compared in failing cases too, because CalCount sets it beside the error.
    EXPECT_EQ(got.count, c.want_count) << "input: " << input;
    EXPECT_EQ(got.status.ok(), c.want_error.empty()) << "input: " << input;
    EXPECT_EQ(got.status.message(), c.want_error) << "input: " << input;
  }
}

}  // namespace
}  // namespace common
