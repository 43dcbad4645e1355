#include "cache/expiring_cache.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/fake_clock.h"
#include "testing_util/wait.h"

namespace cache {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;

TEST(ExpiringCacheTest, EntriesExpireAfterTheirLifetime) {
  struct Case {
    nanoseconds age;
    bool found;
  };
  const std::vector<Case> cases = {
      {nanoseconds(0), true},
      {minutes(30) - nanoseconds(1), true},
      {minutes(30), false},
      {hours(5), false},
  };
  for (const Case& c : cases) {
    testing_util::FakeClock clock;
    ExpiringCache<int> cache(minutes(30), hours(1), clock);
    cache.Set("id", 7);
    clock.Advance(c.age);
    EXPECT_EQ(cache.Get("id"), c.found ? std::optional<int>(7) : std::nullopt)
        << "input: age " << c.age.count() << "ns";
  }
}

TEST(ExpiringCacheTest, SetReplacesAndRestartsTheLifetime) {
  testing_util::FakeClock clock;
  ExpiringCache<std::string> cache(minutes(30), hours(1), clock);
  cache.Set("id", "old");
  clock.Advance(minutes(20));
  cache.Set("id", "new");
  clock.Advance(minutes(20));
  EXPECT_EQ(cache.Get("id"), "new");
  EXPECT_EQ(cache.Get("other"), std::nullopt);
}

TEST(ExpiringCacheTest, SweepDropsOnlyExpiredEntries) {
  testing_util::FakeClock clock;
  ExpiringCache<int> cache(minutes(30), milliseconds(5), clock);
  cache.Set("old", 1);
  clock.Advance(minutes(20));
  cache.Set("young", 2);
  clock.Advance(minutes(15));
  EXPECT_TRUE(testing_util::WaitUntil([&] { return cache.Len() == 1; }));
  EXPECT_EQ(cache.Get("young"), 2);
}

TEST(ExpiringCacheTest, DestructionJoinsTheSweeperPromptly) {
  const auto start = std::chrono::steady_clock::now();
  {
    ExpiringCache<int> cache;
    cache.Set("id", 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace cache
