#include "cache/expiring_cache.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/fake_clock.h"

namespace cache {
namespace {

using std::chrono::hours;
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

TEST(ExpiringCacheTest, SetSweepsOnlyExpiredEntriesOncePerPeriod) {
  testing_util::FakeClock clock;
  ExpiringCache<int> cache(minutes(30), minutes(10), clock);
  cache.Set("old", 1);
  clock.Advance(minutes(20));
  cache.Set("young", 2);
  clock.Advance(minutes(15));
  cache.Set("new", 3);  // sweeps: "old" has expired
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_EQ(cache.Get("young"), 2);
  clock.Advance(minutes(9));
  cache.Set("newer", 4);  // within the period: no sweep
  EXPECT_EQ(cache.Len(), 3u);
}

TEST(ExpiringCacheTest, ZeroPeriodNeverSweeps) {
  testing_util::FakeClock clock;
  ExpiringCache<int> cache(minutes(30), nanoseconds(0), clock);
  cache.Set("old", 1);
  clock.Advance(hours(5));
  cache.Set("new", 2);
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_EQ(cache.Get("old"), std::nullopt);
}

}  // namespace
}  // namespace cache
