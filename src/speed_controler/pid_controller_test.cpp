/*
 * Drives the closed-loop controller against a fake interface counter and a fake clock, so that
 * both the traffic and the time it took are exact. A test moves the counter and the clock, lets
 * the controller sample them, and then checks the logged rates and the wait between two tokens.
 * The expected outputs follow from the gains 0.7 and 0.5 in Spec, including the integral carried
 * from one sample to the next. Further tests cover refused specs and counters that cannot be read,
 * both of which must fail before the one-second wait.
 */
#include "speed_controler/pid_controller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/fake_clock.h"
#include "testing_util/proc_net_dev.h"
#include "testing_util/captured_log.h"
#include "testing_util/fake_host.h"
#include "testing_util/wait.h"

namespace speed_controler {
namespace {

using testing_util::FakeClock;
using std::chrono::milliseconds;

// One line whose kernel counters the test moves: eth0 with `sent` bytes
// transmitted, in a fake /proc/net/dev.
class FakeLine {
 public:
  // Writes the counters at zero at once, because a controller cannot be made while they are
  // unreadable.
  FakeLine() { Send(0); }

  void Send(uint64_t bytes) {
    // The counter is a running total, as in the kernel; the controller works from the difference
    // between two samples.
    sent_ += bytes;
    host_.Write("/proc/net/dev", testing_util::kProcNetDevHeader + testing_util::ProcNetDevLine("lo", 0, 0) +
                                     testing_util::ProcNetDevLine("eth0", 0, sent_));
  }

 private:
  testing_util::FakeHost host_;
  uint64_t sent_ = 0;
};

// What the upload runner passes, for 8 Mb/s in 10 KB blocks over 6 connections.
PidControlSpec Spec() {
  // The floor of 6 is one token a second for each connection. 10 KB blocks are 80000 bits, so the
  // full 8 Mb/s is 100 tokens a second.
  PidControlSpec spec;
  spec.StatNic = "eth0";
  spec.ControlPeriod = milliseconds(500);
  spec.ExpectRate = 8000000;
  spec.P = 0.7;
  spec.I = 0.5;
  spec.D = 0;
  spec.MinTokenPerS = 6;
  spec.Bs = 80000;
  return spec;
}

// The time the second of two back-to-back Takes waits: 1 / the token rate.
double SecondsBetweenTokens(Controller& controller, FakeClock& clock) {
  // The controller's bucket holds a single token, so this Take empties it and the next one must
  // wait a whole interval. The clock moves only by that sleep.
  controller.Take();
  const auto before = clock.Now();
  controller.Take();
  return std::chrono::duration<double>(clock.Now() - before).count();
}

TEST(PidControllerTest, FirstSecondOfTrafficSetsTheTokenRate) {
  struct Case {
    std::string name;
    std::string stat_nic;
    uint64_t sent;  // bytes during the first second
    std::vector<testing_util::CapturedLog::Entry> want_log;
    double tokens_per_s;
  };
  // With 500000 bytes in 1 s the line runs at 4 Mb/s, 4 Mb/s short: 0.7 * 4 + 0.5 * 4 * 1 s = 4.8
  // Mb/s, and 4800000 / 80000 = 60 tokens. An idle line is 8 short: 5.6 + 4 = 9.6, capped at the
  // expected 8, so 100 tokens. At 16 Mb/s the sum is negative, capped at 0, and the floor of 6
  // applies. An interface that is not listed counts as idle.
  const std::vector<Case> cases = {
      {"half the expected rate", "eth0", 500000,
       {{"info", "expect [8.000000]Mb/s, nicrate [4.000000]Mb/s, outputRate [4.800000]Mb/s"},
        {"info", "curTockenPS [60.000000]"}},
       60},
      {"idle line", "eth0", 0,
       {{"info", "expect [8.000000]Mb/s, nicrate [0.000000]Mb/s, outputRate [8.000000]Mb/s"},
        {"info", "curTockenPS [100.000000]"}},
       100},
      {"twice the expected rate: output 0, floor MinTokenPerS", "eth0", 2000000,
       {{"info", "expect [8.000000]Mb/s, nicrate [16.000000]Mb/s, outputRate [0.000000]Mb/s"},
        {"warn", "tocken [0.000000] < c.controlSpec.MinTokenPerS [6.000000]"},
        {"info", "curTockenPS [0.000000]"}},
       6},
      {"interface not in the counters", "eth9", 2000000,
       {{"info", "expect [8.000000]Mb/s, nicrate [0.000000]Mb/s, outputRate [8.000000]Mb/s"},
        {"info", "curTockenPS [100.000000]"}},
       100},
  };
  for (const auto& c : cases) {
    FakeLine line;
    FakeClock clock(FakeClock::Sleep::kJump);
    testing_util::CapturedLog log;
    // The controller sleeps once while it is being made, between its two counter samples. Sending
    // from the sleep hook puts the traffic inside that measured second.
    clock.OnSleep([&] { line.Send(c.sent); });
    PidControlSpec spec = Spec();
    spec.StatNic = c.stat_nic;
    const auto start = clock.Now();
    auto controller = NewPidController(spec, log.logger(), clock);
    // Without the hook, the later token waits send no more traffic.
    clock.OnSleep(nullptr);
    ASSERT_TRUE(controller.ok()) << "input: " << c.name << " error: " << controller.message();
    // Checked before any Take, since token waits are recorded as sleeps too.
    EXPECT_EQ(clock.Sleeps(), std::vector{start + std::chrono::seconds(1)}) << "input: " << c.name;
    EXPECT_EQ(log.Entries(), c.want_log) << "input: " << c.name;
    EXPECT_NEAR(SecondsBetweenTokens(**controller, clock), 1 / c.tokens_per_s, 1e-6) << "input: " << c.name;
  }
}

// Tick measures with the rate in force and only then adopts the updated one, so the first tick
// after Update still aims at 8 Mb/s. The idle first second leaves an integral of 0.5 * 8 * 1 s = 4
// Mb/s. The first tick is 4 Mb/s short over 0.5 s, which raises the integral to 5, and 0.7 * 4 + 5
// = 7.8 Mb/s.
TEST(PidControllerTest, UpdateGovernsTheSecondTickAfterIt) {
  struct Case {
    double update;
    std::string want_second_tick;
    double tokens_per_s;
  };
  // 4 Mb/s leave the line throughout; the first tick still aims at 8 Mb/s.
  const std::vector<Case> cases = {
      {4000000, "expect [4.000000]Mb/s, nicrate [4.000000]Mb/s, outputRate [4.000000]Mb/s", 50},
      {16000000, "expect [16.000000]Mb/s, nicrate [4.000000]Mb/s, outputRate [16.000000]Mb/s", 200},
      {-1000000, "expect [0.000000]Mb/s, nicrate [4.000000]Mb/s, outputRate [0.000000]Mb/s", 6},
  };
  for (const auto& c : cases) {
    // On the second tick an aim of 4 Mb/s leaves no error, and the integral of 5 is capped at 4,
    // giving 50 tokens. An aim of 16 is 12 short: 8.4 + 8 = 16.4, capped at 16, giving 200. A
    // negative update counts as 0, so the output is 0 and the floor of 6 holds.
    FakeLine line;
    FakeClock clock(FakeClock::Sleep::kJump);
    testing_util::CapturedLog log;
    auto controller = NewPidController(Spec(), log.logger(), clock);
    ASSERT_TRUE(controller.ok()) << "input: " << c.update << " error: " << controller.message();
    (*controller)->Update(c.update);
    for (int tick = 1; tick <= 2; ++tick) {
      // 250000 bytes in 500 ms are 4 Mb/s. Both the clock and the counter must move before Tick
      // samples them.
      clock.Advance(milliseconds(500));
      line.Send(250000);
      (*controller)->Tick();
    }

    std::vector<std::string> expects;
    // Keeps the measurement lines only; the first of them comes from making the controller, before
    // any tick.
    for (const auto& msg : log.Messages("info")) {
      if (msg.starts_with("expect [")) expects.push_back(msg);
    }
    EXPECT_EQ(expects, (std::vector<std::string>{
                           "expect [8.000000]Mb/s, nicrate [0.000000]Mb/s, outputRate [8.000000]Mb/s",
                           "expect [8.000000]Mb/s, nicrate [4.000000]Mb/s, outputRate [7.800000]Mb/s",
                           c.want_second_tick}))
        << "input: " << c.update;
    EXPECT_NEAR(SecondsBetweenTokens(**controller, clock), 1 / c.tokens_per_s, 1e-6) << "input: " << c.update;
  }
}

TEST(PidControllerTest, InvalidSpecsAreLoggedAndRefusedBeforeWaiting) {
  struct Case {
    std::string name;
    std::function<void(PidControlSpec&)> change;
    std::string want_error;
  };
  // The first two cases break several rules at once and pin the order: block size, then floor,
  // then rate.
  const std::vector<Case> cases = {
      {"all zero", [](PidControlSpec& s) { s = PidControlSpec(); }, "bs [0.000000] <= 0"},
      {"no floor, no rate", [](PidControlSpec& s) { s.MinTokenPerS = 0.5, s.ExpectRate = 0; },
       "MinTokenPerS [0.500000] < 1"},
      {"zero rate", [](PidControlSpec& s) { s.ExpectRate = 0; }, "ExpectRate [0.000000] <= 0"},
      {"negative rate", [](PidControlSpec& s) { s.ExpectRate = -1; }, "ExpectRate [-1.000000] <= 0"},
  };
  // The counters are readable here, so a refusal can only come from the spec.
  FakeLine line;
  for (const auto& c : cases) {
    FakeClock clock(FakeClock::Sleep::kJump);
    testing_util::CapturedLog log;
    PidControlSpec spec = Spec();
    c.change(spec);
    auto controller = NewPidController(spec, log.logger(), clock);
    ASSERT_FALSE(controller.ok()) << "input: " << c.name;
    EXPECT_EQ(controller.message(), c.want_error) << "input: " << c.name;
    EXPECT_EQ(log.Entries(), (std::vector<testing_util::CapturedLog::Entry>{{"error", c.want_error}})) << "input: " << c.name;
    // No sleep means the spec was refused before the one-second measurement.
    EXPECT_TRUE(clock.Sleeps().empty()) << "input: " << c.name;
  }
}

// Calls the validation alone, so no counters or clock are needed.
TEST(PidControllerTest, PeriodInterfaceAndGainsAreNotChecked) {
  PidControlSpec spec = Spec();
  spec.StatNic.clear();
  spec.ControlPeriod = {};
  spec.P = spec.I = spec.D = -1;
  const base::Status status = validatePidSpec(spec);
  EXPECT_TRUE(status.ok()) << status.message();
}

TEST(PidControllerTest, UnreadableCountersAreLoggedAndRefused) {
  testing_util::FakeHost host;  // no /proc/net/dev
  FakeClock clock(FakeClock::Sleep::kJump);
  testing_util::CapturedLog log;
  auto controller = NewPidController(Spec(), log.logger(), clock);
  ASSERT_FALSE(controller.ok());
  // The log must carry the very text that is returned, whatever the counter reader puts in it.
  EXPECT_EQ(log.Entries(), (std::vector<testing_util::CapturedLog::Entry>{{"error", controller.message()}}));
  EXPECT_TRUE(clock.Sleeps().empty());
}

}  // namespace
}  // namespace speed_controler
