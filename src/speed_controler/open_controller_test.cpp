/*
 * Checks the pace of the open-loop controller without real waiting: a fake clock jumps to each
 * requested wake-up time and records it, so the recorded sleeps are the pace. Each pacing case
 * first uses up the full burst of 10 tokens, which costs no sleep, and reads the interval from the
 * sleeps that follow. The last test covers refused specs, whose error text must come back both in
 * the result and in the log.
 */
#include "speed_controler/open_controller.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/captured_log.h"
#include "testing_util/fake_clock.h"

namespace speed_controler {
namespace {

using testing_util::FakeClock;
using std::chrono::nanoseconds;

std::string Describe(const OpenControlSpec& spec) {
  return "ExpectRate " + std::to_string(spec.ExpectRate) + " Bs " + std::to_string(spec.Bs);
}

// The token rate is ExpectRate / Bs with a floor of 10. 100000000 / 256000 gives 390.625 blocks a
// second, so 1 / 390.625 s = 2560000 ns between tokens. 1000000 / 256000 gives 3.90625, which is
// raised to 10, hence 100 ms, while the log still shows the rate before the floor. The last case
// lands exactly on 10 and must not warn.
TEST(OpenControllerTest, PacesBlocksAtExpectRateOverBlockSize) {
  struct Case {
    OpenControlSpec spec;
    std::vector<testing_util::CapturedLog::Entry> want_log;
    nanoseconds interval;  // between tokens once the burst of 10 is used
  };
  const std::vector<Case> cases = {
      {{100000000, 256000}, {{"info", "curTockenPS [390.625000]"}}, nanoseconds(2560000)},
      {{1000000, 256000},
       {{"warn", "tocken [3.906250] < 10"}, {"info", "curTockenPS [3.906250]"}},
       std::chrono::milliseconds(100)},
      {{2560000, 256000}, {{"info", "curTockenPS [10.000000]"}}, std::chrono::milliseconds(100)},
  };
  for (const auto& c : cases) {
    testing_util::CapturedLog log;
    FakeClock clock(FakeClock::Sleep::kJump);
    auto controller = NewOpenController(log.logger(), c.spec, clock);
    ASSERT_TRUE(controller.ok()) << "input: " << Describe(c.spec) << " error: " << controller.message();
    EXPECT_EQ(log.Entries(), c.want_log) << "input: " << Describe(c.spec);

    const auto start = clock.Now();
    // Ten Takes drain the burst at once; the 11th and 12th each sleep, one and two intervals after
    // the start.
    for (int i = 0; i < 12; ++i) (*controller)->Take();
    EXPECT_EQ(clock.Sleeps(), (std::vector{start + c.interval, start + 2 * c.interval}))
        << "input: " << Describe(c.spec);
  }
}

// Ticks leave the pace alone; an update sets it, as the loss back-off
// needs, and never below 10 blocks a second.
TEST(OpenControllerTest, TicksLeaveThePaceAloneAndUpdatesSetIt) {
  struct Case {
    std::string name;
    std::optional<double> update;  // bits per second
    nanoseconds interval;          // between tokens once the burst of 10 is used
  };
  // The controller starts at 25600000 / 256000 = 100 blocks a second, or 10 ms a block. Half the
  // rate gives 50 a second and 20 ms, twice gives 200 and 5 ms, and 1 bit per second falls to the
  // floor of 10 and 100 ms.
  const std::vector<Case> cases = {
      {"ticks only", std::nullopt, std::chrono::milliseconds(10)},
      {"updated to half", 12800000, std::chrono::milliseconds(20)},
      {"updated to twice", 51200000, std::chrono::milliseconds(5)},
      {"updated below 10 blocks a second", 1, std::chrono::milliseconds(100)},
  };
  for (const Case& c : cases) {
    FakeClock clock(FakeClock::Sleep::kJump);
    auto controller = NewOpenController(common::Logger(), {25600000, 256000}, clock);  // 100 blocks a second
    ASSERT_TRUE(controller.ok()) << controller.message();
    EXPECT_EQ((*controller)->Period(), std::chrono::nanoseconds::zero()) << "it asks for no ticks";
    // The update comes before the tick, so a tick that put the old rate back would show up in the
    // interval.
    if (c.update) (*controller)->Update(*c.update);
    (*controller)->Tick();
    const auto start = clock.Now();
    // Only the 11th Take has to wait, so exactly one sleep is expected.
    for (int i = 0; i < 11; ++i) (*controller)->Take();
    EXPECT_EQ(clock.Sleeps(), std::vector{start + c.interval}) << c.name;
  }
}

TEST(OpenControllerTest, InvalidSpecsAreLoggedAndRefused) {
  struct Case {
    OpenControlSpec spec;
    std::string want_error;
  };
  // The first case breaks both rules and must report bs, which pins the order of the checks. Zero
  // and negative values are refused alike.
  const std::vector<Case> cases = {
      {{0, 0}, "bs [0.000000] <= 0"},
      {{100000000, -1}, "bs [-1.000000] <= 0"},
      {{0, 256000}, "ExpectRate [0.000000] <= 0"},
      {{-5, 256000}, "ExpectRate [-5.000000] <= 0"},
  };
  for (const auto& c : cases) {
    testing_util::CapturedLog log;
    auto controller = NewOpenController(log.logger(), c.spec);
    ASSERT_FALSE(controller.ok()) << "input: " << Describe(c.spec);
    EXPECT_EQ(controller.message(), c.want_error) << "input: " << Describe(c.spec);
    EXPECT_EQ(log.Entries(), (std::vector<testing_util::CapturedLog::Entry>{{"error", c.want_error}}))
        << "input: " << Describe(c.spec);
  }
}

}  // namespace
}  // namespace speed_controler
