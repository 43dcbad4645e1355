/*
 * Checks the counting of Quota, first step by step on one thread, then with four threads competing
 * for its places.
 */
#include "node/quota.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace node {
namespace {

TEST(QuotaTest, RefusesBeyondItsLimitUntilAPlaceIsGiven) {
  Quota quota(2);
  EXPECT_TRUE(quota.Take());
  EXPECT_TRUE(quota.Take());
  EXPECT_FALSE(quota.Take());
  quota.Give();
  EXPECT_TRUE(quota.Take());
  EXPECT_FALSE(quota.Take());
}

// Accept loops of several listeners take places at once.
TEST(QuotaTest, ConcurrentTakersNeverExceedTheLimit) {
  constexpr int kLimit = 100;
  Quota quota(kLimit);
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      // The threads make 4 * 1000 = 4000 attempts and give nothing back, so exactly 100 succeed:
      // more would mean a lost update, fewer a refusal while places were left.
      for (int i = 0; i < 1000; ++i) {
        if (quota.Take()) ++taken;
      }
    });
  }
  for (std::thread& t : takers) t.join();
  EXPECT_EQ(taken.load(), kLimit);
}

}  // namespace
}  // namespace node
