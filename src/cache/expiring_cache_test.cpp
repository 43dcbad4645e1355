/*
 * Drives ExpiringCache with a fake clock, so lifetimes and sweeps are tested to the nanosecond
 * without waiting. Get shows what a caller can find, while Len also counts expired entries still
 * held, and the tests use the two together to tell expiry from sweeping.
 */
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
  // An entry set at 0 expires at exactly 30 minutes: one nanosecond earlier it is found, at 30 it
  // is gone.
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
  // It is now minute 40: the first entry would have ended at 30, the replacement set at 20 lasts
  // until 50.
  EXPECT_EQ(cache.Get("id"), "new");
  EXPECT_EQ(cache.Get("other"), std::nullopt);
}

// A Set sweeps out what has expired, at most once a period; a period of 0
// never sweeps. Sets at 0, 20, 35 and 44 minutes, each entry living 30.
TEST(ExpiringCacheTest, SetSweepsExpiredEntriesOncePerPeriod) {
  struct Case {
    nanoseconds period;
    size_t heldAt35;  // "old" has expired by then
    size_t heldAt44;  // 9 minutes after the last Set
  };
  // With a 10 minute period, the Set at 35 drops "old" (expired at 30) before adding "new",
  // leaving 2; the Set at 44 comes 9 minutes after that sweep, so it only adds. With period 0
  // nothing is dropped: 3, then 4.
  const std::vector<Case> cases = {{minutes(10), 2, 3}, {nanoseconds(0), 3, 4}};
  for (const Case& c : cases) {
    testing_util::FakeClock clock;
    ExpiringCache<int> cache(minutes(30), c.period, clock);
    cache.Set("old", 1);
    clock.Advance(minutes(20));
    cache.Set("young", 2);
    clock.Advance(minutes(15));
    cache.Set("new", 3);
    EXPECT_EQ(cache.Len(), c.heldAt35) << "input: period " << c.period.count() << "ns";
    // Holds for period 0 too, where the entry is still stored but Get refuses it.
    EXPECT_EQ(cache.Get("old"), std::nullopt) << "input: period " << c.period.count() << "ns";
    EXPECT_EQ(cache.Get("young"), 2) << "input: period " << c.period.count() << "ns";
    clock.Advance(minutes(9));
    cache.Set("newer", 4);
    EXPECT_EQ(cache.Len(), c.heldAt44) << "input: period " << c.period.count() << "ns";
  }
}

}  // namespace
}  // namespace cache
