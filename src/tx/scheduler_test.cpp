/*
 * Checks how the scheduler turns loss readings and kernel byte counters into new rates for the
 * controller, and how its phases, controller ticks and final result behave. Make builds the tester
 * and the scheduler and has to come first; After then sets the time and the byte counter, Feed
 * passes in loss readings, and the rates that reached RecordingController are compared with worked
 * figures. Feed acts on the test's thread, but ticks and phase changes happen on the control loop,
 * so tests that depend on those wait for the loop before they check.
 */
#include "tx/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "protocols/tcp/tcp_protocol.h"
#include "speedtest/test_support.h"
#include "testing_util/proc_net_dev.h"
#include "testing_util/captured_log.h"
#include "testing_util/fake_clock.h"
#include "testing_util/fake_host.h"
#include "testing_util/wait.h"

namespace tx {
namespace {

using namespace std::chrono_literals;

constexpr double kExpected = 100000000;  // 100 Mb/s
constexpr double kMaxDrop = 0.05;
// Run starts 180 s of adjusting, then 120 s of measuring. For 15 s after creation or after an
// update, high readings don't count towards a new rate. The waits in the tests are chosen around
// these limits.
constexpr SchedulerTimes kTimes{.adjust = 180s, .measure = 120s, .holdOff = 15s};
const droppacker::PingOptions kNoPing{.program = "/nonexistent/ping"};

// Records every expected rate it is told, and counts its ticks.
class RecordingController : public speed_controler::Controller {
 public:
  explicit RecordingController(std::chrono::nanoseconds period = {}) : period_(period) {}
  std::chrono::nanoseconds Period() const override { return period_; }
  void Tick() override { ++ticks_; }
  int Ticks() const { return ticks_; }
  void Take() override {}
  ratelimit::Grant Book(int64_t max) override { return {max, std::chrono::steady_clock::now()}; }
  void Update(double rate) override {
    std::lock_guard<std::mutex> lock(mu_);
    updates_.push_back(rate);
  }
  std::vector<double> Updates() {
    std::lock_guard<std::mutex> lock(mu_);
    return updates_;
  }

 private:
  const std::chrono::nanoseconds period_;
  // Atomic because the control loop counts while the test thread reads.
  std::atomic<int> ticks_{0};
  std::mutex mu_;
  std::vector<double> updates_;
};

std::string NetDev(int64_t sentBytes) {
  return testing_util::kProcNetDevHeader + testing_util::ProcNetDevLine("ppp0", 0, sentBytes);
}

// A scheduler of line "ppp0" whose kernel counters and time the test sets;
// its tester's connections lead nowhere and its prober has no ping.
class SchedulerTest : public ::testing::Test {
 protected:
  void Make(bool enableRateUpdate) {
    // The old scheduler goes first because it was built on *tester_, which is replaced below.
    scheduler_.reset();
    host_.Write("/proc/net/dev", NetDev(0));
    speedtest::Spec spec = speedtest::LoopbackSpec({speedtest::ConnTo("127.0.0.1:9")});
    spec.StatNic = "ppp0";
    auto tester = speedtest::NewSpeedTester(stop_, std::make_shared<tcp::TCPProtocol>(), controller_, 10,
                                            common::Logger(), speedtest::Mode::kRemoteUrl, spec);
    ASSERT_TRUE(tester.ok()) << tester.message();
    tester_ = std::move(*tester);
    auto nics = nicstater::NicStater::New(clock_);
    ASSERT_TRUE(nics.ok()) << nics.message();
    scheduler_ = NewScheduler("ppp0", enableRateUpdate, controller_, *tester_,
                              std::make_unique<droppacker::Droppacker>("ppp0", 100, kNoPing), std::move(*nics),
                              kMaxDrop, kExpected, log_.logger(), control_, kTimes, clock_);
  }

  void SetUp() override { ASSERT_TRUE(control_.Start().ok()); }

  // `sentBytes` have left the line by now.
  void After(std::chrono::seconds wait, int64_t sentBytes) {
    // sentBytes is the running total since Make, so passing the same value again means that
    // nothing more was sent.
    clock_.Advance(wait);
    host_.Write("/proc/net/dev", NetDev(sentBytes));
  }

  void Feed(const std::vector<double>& readings) {
    // Runs on the calling thread, so a test can check Updates as soon as Feed returns.
    for (double r : readings) scheduler_->dropCallback(r);
  }

  testing_util::FakeHost host_;
  testing_util::FakeClock clock_;
  evloop::Loop control_{clock_};
  testing_util::CapturedLog log_;
  std::shared_ptr<base::StopSignal> stop_ = std::make_shared<base::StopSignal>();
  std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
  std::unique_ptr<speedtest::SpeedTester> tester_;
  // The last member, so it is destroyed first, while the tester and the control loop it was given
  // still exist.
  std::unique_ptr<scheduler> scheduler_;
};

// 80 Mb/s over 20 s.
constexpr int64_t kEightyMbFor20s = 200000000;

// The first update starts from the measured rate: 200000000 bytes in 20 s is 80 Mb/s, a share of
// 0.8, which is cut by 0.8 times the mean loss of 0.07 to give 0.7552. The second takes 0.05 off
// that share, whatever the counters say, hence 0.7052.
TEST_F(SchedulerTest, FirstUpdateTakesTheMeasuredRateLaterOnesStepDown) {
  Make(true);
  After(20s, kEightyMbFor20s);
  Feed({0.06, 0.07});
  EXPECT_TRUE(controller_->Updates().empty());
  Feed({0.08});
  ASSERT_EQ(controller_->Updates().size(), 1u);
  EXPECT_NEAR(controller_->Updates()[0], (1 - 0.07 * 0.8) * 0.8 * kExpected, 1);  // 75.52 Mb/s

  After(5s, kEightyMbFor20s);
  Feed({0.5});  // held off: not counted
  After(11s, kEightyMbFor20s);
  Feed({0.06, 0.06});
  EXPECT_EQ(controller_->Updates().size(), 1u);
  Feed({0.06});
  ASSERT_EQ(controller_->Updates().size(), 2u);
  EXPECT_NEAR(controller_->Updates()[1], 0.7052 * kExpected, 1);
}

// Sixteen steps of 0.05 follow the first share of 0.7552. Fifteen of them leave 0.0052, and the
// sixteenth would give -0.0448, so the share stops at 0.
TEST_F(SchedulerTest, SharesNeverGoBelowZero) {
  Make(true);
  After(20s, kEightyMbFor20s);
  Feed({0.06, 0.07, 0.08});
  std::vector<double> want = {0.7552};
  for (int update = 1; update < 17; ++update) {
    After(15s, kEightyMbFor20s);
    Feed({0.5, 0.5, 0.5});
    want.push_back(std::max(0.0, want.back() - 0.05));
  }
  const std::vector<double> got = controller_->Updates();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i] * kExpected, 1) << "input: update " << i;
  EXPECT_EQ(got.back(), 0);
}

// A reading below the limit starts the count again: 0.06, 0.02, 0.06, 0.07 has three high
// readings, but no more than two in a row.
TEST_F(SchedulerTest, OnlyThreeConsecutiveHighReadingsCount) {
  struct Case {
    std::vector<double> readings;
    size_t updates;
  };
  const std::vector<Case> cases = {
      {{0.06, 0.07, 0.02}, 0},
      {{0.06, 0.02, 0.06, 0.07}, 0},
      {{0.06, 0.07, 0.02, 0.06, 0.05, 0.05}, 1},  // the limit itself is too high
  };
  for (const Case& c : cases) {
    controller_ = std::make_shared<RecordingController>();
    Make(true);
    After(20s, kEightyMbFor20s);
    Feed(c.readings);
    EXPECT_EQ(controller_->Updates().size(), c.updates) << "input: " << ::testing::PrintToString(c.readings);
  }
}

TEST_F(SchedulerTest, HighReadingDuringHoldOffRebaselinesTheCounters) {
  Make(true);
  After(5s, 100000000);
  Feed({0.5});  // 5 s after creation: counters start afresh here
  // The total since Make: 250000000 bytes over 20 s is where 100 Mb/s would come from.
  After(15s, 100000000 + 150000000);
  Feed({0.06, 0.07, 0.08});
  ASSERT_EQ(controller_->Updates().size(), 1u);
  // 150000000 bytes over the 15 s since the reset: 80 Mb/s, not the 100 Mb/s since creation.
  EXPECT_NEAR(controller_->Updates()[0], 0.7552 * kExpected, 1);
}

TEST_F(SchedulerTest, UpdatesOffOnlyLogAndThePhasesEndAtOnce) {
  Make(false);
  After(20s, kEightyMbFor20s);
  Feed({0.06, 0.07, 0.08});
  EXPECT_TRUE(controller_->Updates().empty());
  EXPECT_EQ(log_.Messages("info"),
            (std::vector<std::string>{"cur drop pack rate [0.060000]", "cur drop pack rate [0.070000]",
                                      "cur drop pack rate [0.080000]"}));
  const auto start = clock_.Now();
  scheduler_->Run();
  EXPECT_EQ(scheduler_->PhasesEnd(), start);
}

// Once measuring begins, even three readings of 0.5, long after the hold-off, leave the rate
// alone, so the measurement runs at a steady target.
TEST_F(SchedulerTest, MeasuringPhaseKeepsTheRate) {
  Make(true);
  const auto start = clock_.Now();
  scheduler_->Run();
  EXPECT_EQ(scheduler_->PhasesEnd(), start + 300s);
  After(179s, kEightyMbFor20s);
  control_.Call([] {});  // the loop has looked at the clock
  EXPECT_FALSE(scheduler_->InSpeedtest());
  After(1s, kEightyMbFor20s);
  // The loop's thread changes the phase; readings fed before it has done so could still count as
  // adjusting.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return scheduler_->InSpeedtest(); }));
  Feed({0.5, 0.5, 0.5});
  EXPECT_TRUE(controller_->Updates().empty());
}

// A closed-loop controller is ticked on the control loop, once a period,
// until the scheduler stops.
TEST_F(SchedulerTest, ControllerTicksEveryPeriodUntilStop) {
  controller_ = std::make_shared<RecordingController>(500ms);
  Make(false);
  scheduler_->Run();
  // Each advance waits for its tick before the next one. As the 5 s jump below shows, time that
  // passes in one go yields a single tick, so unwaited advances could merge.
  for (int tick = 1; tick <= 3; ++tick) {
    clock_.Advance(500ms);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return controller_->Ticks() == tick; })) << "tick " << tick;
  }
  clock_.Advance(5s);  // late: one tick, then a whole period again
  ASSERT_TRUE(testing_util::WaitUntil([&] { return controller_->Ticks() == 4; }));
  control_.Call([] {});
  EXPECT_EQ(controller_->Ticks(), 4);
  stop_->Close();
  scheduler_->Stop();
  clock_.Advance(5s);
  control_.Call([] {});
  EXPECT_EQ(controller_->Ticks(), 4) << "no tick after Stop";
}

// Make zeroes the counters and builds a new tester, so figures don't add up across cases. 4000
// bytes in 10 s is 4000 * 8 / 10 = 3200 bits per second.
TEST_F(SchedulerTest, ResultGathersTheLine) {
  struct Case {
    bool chooseNotEnough;
    int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {{false, 0, "run normally"}, {true, 4, "choose not enough"}};
  for (const Case& c : cases) {
    Make(false);
    // Three intervals with a steady interface rate of 7 and send rates of 5, 1 and 3. The send
    // rates have mean 3 and deviations 2, -2 and 0, so their sample standard deviation is the
    // square root of 8 / 2, which is 2; the steady rate gives 0.
    for (const double sendBitps : {5, 1, 3}) tester_->AppendBitpsRecords(7, sendBitps, 0, 0);
    After(10s, 4000);
    scheduler_->Stop();
    auto [r, status] = scheduler_->GetRlt("ppp0", c.chooseNotEnough);
    ASSERT_TRUE(status.ok()) << "input: " << c.chooseNotEnough << " " << status.message();
    EXPECT_EQ(r.Code, c.code) << "input: " << c.chooseNotEnough;
    EXPECT_EQ(r.Message, c.message) << "input: " << c.chooseNotEnough;
    EXPECT_EQ(r.Nic, "ppp0");
    EXPECT_EQ(r.SumSendNicByte, 4000);
    EXPECT_EQ(r.SendNicBitps, 3200);
    EXPECT_EQ(std::vector<double>({r.SendBitps95, r.SendBitpsMax, r.SendBitpsMdev}), std::vector<double>({5, 5, 2}));
    EXPECT_EQ(std::vector<double>({r.SendNicBitps95, r.SendNicBitpsMax, r.SendNicBitpsMdev}),
              std::vector<double>({7, 7, 0}));
    EXPECT_EQ(r.TotalSend, 0);
    EXPECT_EQ(r.DropRate, 0);
  }
}

}  // namespace
}  // namespace tx
