/*
 * Checks that the shared source repeats its draws after a reseed and that both ends of a range can
 * be drawn.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace base {
namespace {

std::vector<int64_t> draws(int n) {
  std::vector<int64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(RandomInt(0, 1000000));
  return out;
}

TEST(Random, ASeedRepeatsItsDraws) {
  SeedRandom(42);
  const std::vector<int64_t> first = draws(20);
  SeedRandom(42);
  EXPECT_EQ(draws(20), first);
  SeedRandom(43);
  // Guards against a source that ignores its seed and would pass the check above by being
  // constant.
  EXPECT_NE(draws(20), first);
}

TEST(Random, DrawsStayWithinBothBounds) {
  struct Case {
    int64_t lo, hi;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {-3, -3}, {0, 1}, {-2, 2}, {5, 9}}) {
    std::set<int64_t> seen;
    // With at most five possible values, 500 draws practically cannot miss one.
    for (int i = 0; i < 500; ++i) seen.insert(RandomInt(c.lo, c.hi));
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.hi - c.lo + 1)) << "input: " << c.lo << ".." << c.hi;
    EXPECT_EQ(*seen.begin(), c.lo) << "input: " << c.lo << ".." << c.hi;
    EXPECT_EQ(*seen.rbegin(), c.hi) << "input: " << c.lo << ".." << c.hi;
  }
}

}  // namespace
}  // namespace base
