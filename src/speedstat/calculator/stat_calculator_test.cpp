/*
 * Runs the store with a calculator that writes its two inputs into a string, so each result shows
 * which summaries were paired and how many seconds lay between them. A fake clock sets the storage
 * times and ages exactly. Most tests use a store that sweeps only on request; the last one gives
 * it a period and lets Stat do the sweeping.
 */
#include "speedstat/calculator/stat_calculator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/fake_clock.h"

namespace calculator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reports what it was given as "last->cur@dt"; fails when asked to by a negative sum.
class Recorder final : public calculator<int, std::string> {
 public:
  base::Result<std::string> Calculate(const Unit<int>& cur, const Unit<int>& last) override {
    // The failure path lets a test check that a summary is stored even when its calculation fails.
    if (cur.Sum < 0) return base::Errorf("bad sum %d", cur.Sum);
    return std::to_string(last.Sum) + "->" + std::to_string(cur.Sum) + "@" +
           std::to_string(cur.StatTs - last.StatTs);
  }
};

class StatCalculatorTest : public testing::Test {
 protected:
  void SetUp() override { clock_.SetUnixNow(1000); }

  // A store that only sweeps when told to.
  std::unique_ptr<StatCalculator<int, std::string>> NewStore(std::chrono::nanoseconds expire) {
    // A sweep period of 0 turns off the sweep inside Stat, so Len changes only through an explicit
    // Sweep. The store keeps references to the recorder and clock, so it must not outlive the
    // fixture.
    return std::make_unique<StatCalculator<int, std::string>>(expire, seconds(0), recorder_, clock_);
  }

  Recorder recorder_;
  testing_util::FakeClock clock_;
};

TEST_F(StatCalculatorTest, CalculatesAgainstThePreviousUnit) {
  auto store = NewStore(seconds(10));
  struct Step {
    int64_t at;
    std::string key;
    int sum;
    std::string want;  // result, or the error text
  };
  // Keys are paired independently: "b" at 1004 is compared with its own unit from 1000, giving
  // "7->8@4", although "a" was stored in between.
  const std::vector<Step> steps = {
      {1000, "a", 1, kStatFirstly},
      {1000, "b", 7, kStatFirstly},
      {1002, "a", 3, "1->3@2"},
      {1003, "a", -1, "bad sum -1"},
      {1004, "a", 5, "-1->5@1"},  // a failed calculation still stored its unit
      {1004, "b", 8, "7->8@4"},
  };
  for (const Step& s : steps) {
    clock_.SetUnixNow(s.at);
    const auto got = store->Stat(s.key, s.sum);
    EXPECT_EQ(got.ok() ? *got : got.message(), s.want) << "input: " << s.key << "=" << s.sum << " at " << s.at;
  }
}

TEST_F(StatCalculatorTest, SweepDropsUnitsOlderThanWholeExpireSeconds) {
  struct Case {
    std::chrono::nanoseconds expire;
    int64_t age;
    bool kept;
  };
  // A unit goes only when its age is greater than the expiry, so an age of 2 survives an expiry of
  // 2 s. 2900 ms is cut to 2 s, and therefore an age of 3 is dropped.
  const std::vector<Case> cases = {
      {seconds(2), 0, true},
      {seconds(2), 2, true},
      {seconds(2), 3, false},
      {milliseconds(2900), 2, true},
      {milliseconds(2900), 3, false},  // the fraction is dropped
      {seconds(0), 0, true},
      {seconds(0), 1, false},
  };
  for (const Case& c : cases) {
    auto store = NewStore(c.expire);
    clock_.SetUnixNow(1000);
    (void)store->Stat("key", 1);
    clock_.SetUnixNow(1000 + c.age);
    store->Sweep();
    EXPECT_EQ(store->Len(), c.kept ? 1u : 0u) << "input: expire " << c.expire.count() << "ns, age " << c.age;
  }
}

TEST_F(StatCalculatorTest, SweptKeyIsSeenFirstAgain) {
  auto store = NewStore(seconds(1));
  (void)store->Stat("key", 1);
  // An age of 2 s is past the expiry of 1 s, so the sweep forgets the key.
  clock_.Advance(seconds(2));
  store->Sweep();
  const auto got = store->Stat("key", 2);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), kStatFirstly);
}

TEST_F(StatCalculatorTest, StatSweepsOncePerPeriod) {
  // The sweep period counts from construction, so the first sweep is due 3 s from here.
  StatCalculator<int, std::string> store(seconds(2), seconds(3), recorder_, clock_);
  (void)store.Stat("idle", 1);
  (void)store.Stat("busy", 1);
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(seconds(1));
    (void)store.Stat("busy", 1);
  }
  EXPECT_EQ(store.Len(), 2u) << "no sweep within the period";
  // "busy" was stored again 1 s ago and survives the expiry of 2 s, while "idle" was never
  // refreshed.
  clock_.Advance(seconds(1));
  (void)store.Stat("busy", 1);  // 3 s after the start: sweeps "idle", 3 s old
  EXPECT_EQ(store.Len(), 1u);
  // A result instead of the first-time error proves that the remaining key is "busy".
  const auto busy = store.Stat("busy", 2);
  EXPECT_TRUE(busy.ok()) << busy.message();
}

}  // namespace
}  // namespace calculator
