/*
 * Checks how two odometer readings become a rate and how that rate is judged against a target,
 * then runs lines against loopback download nodes to see what the odometer counts and which line
 * gets an "add" request. The fixture collects the requests from the engine's connection-manager
 * topic and counts the measuring passes from the captured debug log. In the last test the order
 * matters: the lines receive first, the subscription comes before the velometer runs, and the
 * velometer is stopped and joined before its lines are.
 */
#include "rx/velometer.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rx/conn_message.h"
#include "rx/watch_test_support.h"

namespace rx {
namespace {

using namespace std::chrono_literals;

// Rates are in megabits per second: 337500000 bytes over 60 s are 2700000000 bits, or 45 Mb/s.
// That is exactly 90% of 50, so the boundary itself counts as short, while 46 does not.
TEST(VelometerRuleTest, AddsAtNinetyPercentOfTheTargetOrBelow) {
  struct Case {
    std::string name;
    int64_t recvThen, recvNow;
    std::chrono::milliseconds between;
    double targetMb;
    double wantRate;
    bool wantShort;
  };
  // The first row starts at 1000 bytes to show that only the difference counts. The last one,
  // 500000 * 8 bits in 0.5 s, gives 8 Mb/s only if the interval is not cut to whole seconds.
  const std::vector<Case> cases = {
      {"45 of 50 over a minute", 1000, 1000 + 337500000, 60s, 50, 45, true},
      {"46 of 50 over a minute", 0, 345000000, 60s, 50, 46, false},
      {"above the target", 0, 7000000, 1s, 50, 56, false},
      {"nothing against a 0 target", 500, 500, 60s, 0, 0, true},
      {"half a second", 0, 500000, 500ms, 10, 8, true},
  };
  for (const Case& c : cases) {
    // Both readings derive from one base time, so the interval is exactly `between`, however long
    // the loop takes.
    const auto t = std::chrono::steady_clock::now();
    const Odometer then{.SumSendByte = 0, .SumRecvByte = c.recvThen, .Timestamp = t};
    const Odometer now{.SumSendByte = 0, .SumRecvByte = c.recvNow, .Timestamp = t + c.between};
    const double rate = then.rxRate(now);
    EXPECT_DOUBLE_EQ(rate, c.wantRate) << "input: " << c.name;
    EXPECT_EQ(FallsShort(rate, c.targetMb), c.wantShort) << "input: " << c.name;
  }
}

class VelometerTest : public WatchTest {
 protected:
  // The "add" requests published on the engine, by tester ID.
  std::vector<std::string> Adds() {
    // The copy is made under the lock, so a caller can walk it while the handler may still append.
    std::lock_guard<std::mutex> lock(mu_);
    return adds_;
  }

  void Watch(const std::shared_ptr<SpeedEngine>& engine) {
    // The handler captures `this`, so publishing must have ended before the fixture goes away; the
    // test that uses it joins the velometer's thread first.
    engine->Subscribe(kConnManagerTopic, "", [this](const std::any& data) {
      // A cast to a reference throws std::bad_any_cast when the payload has another type, so this
      // line also pins the published type.
      const auto& message = std::any_cast<const ConnMangerMessage&>(data);
      EXPECT_EQ(message.Action, kActionAdd);
      EXPECT_TRUE(message.Attr.empty());
      std::lock_guard<std::mutex> lock(mu_);
      adds_.push_back(message.TesterID);
    });
  }

  // Measuring passes logged for the line on `nic`.
  int Measured(const std::string& nic) {
    int n = 0;
    // Each prefix test adds 0 or 1. The closing bracket is part of the prefix, so "eth0" does not
    // match a longer name that starts with it.
    for (const std::string& m : log_.Messages("debug")) n += m.starts_with("tester nic: [" + nic + "] rx ");
    return n;
  }

  // A running line of two connections to `node` that have both received.
  std::shared_ptr<speedtest::SpeedTester> ReceivingLine(const DownloadNode& node) {
    auto line = NewLine({ConnTo(node.address()), ConnTo(node.address())}, 8);
    line->Run();
    // Bytes on both connections let a test remove either one and know that it had something to
    // count. A timeout records a failure but still returns the line.
    EXPECT_TRUE(testing_util::WaitUntil([&] {
      const auto stats = line->Stats();
      return stats.size() == 2 && stats[0].RecvByte > 0 && stats[1].RecvByte > 0;
    }));
    return line;
  }

  std::mutex mu_;
  std::vector<std::string> adds_;
};

TEST_F(VelometerTest, OdometerReadsWhatTheConnectionsReceived) {
  const DownloadNode node;
  const auto line = ReceivingLine(node);

  // The line keeps receiving while it is read, so no exact value can be expected; the reading must
  // lie between a sum taken before it and one taken after.
  const int64_t before = SumRecvByte(line->Stats());
  const Odometer reading = OdometerFromTester(*line);
  const int64_t after = SumRecvByte(line->Stats());
  EXPECT_LE(before, reading.SumRecvByte);
  EXPECT_LE(reading.SumRecvByte, after);
  // The odometer's reading is above 0 here while this sum is 0, so one cannot replace the other as
  // the source of received bytes.
  EXPECT_EQ(line->SumByte().second, 0) << "no read failed, yet the line received";
  line->Stop();
}

TEST_F(VelometerTest, ARemovedConnectionKeepsItsBytesOnTheOdometer) {
  const DownloadNode node;
  const auto line = ReceivingLine(node);
  const Odometer before = OdometerFromTester(*line);
  ASSERT_TRUE(line->RmClient(line->Stats().at(0).ID).ok());
  const Odometer after = OdometerFromTester(*line);
  EXPECT_GE(after.SumRecvByte, before.SumRecvByte);
  // The + 1 is the least the removed connection can have received, as ReceivingLine waited for a
  // count above 0 on each.
  EXPECT_GE(after.SumRecvByte, SumRecvByte(line->Stats()) + 1) << "the removed connection's bytes stay counted";
  line->Stop();
}

TEST_F(VelometerTest, OnlyTheLineThatFallsShortGetsAnAdd) {
  const DownloadNode fast;
  const DownloadNode slow(units::Size(2000000));
  // The healthy line is paced at its target, far below what its node gives.
  // At 2 Mb/s its pacer's slack of ten blocks covers 160 ms, so a busy
  // host's scheduling delays cannot make it fall short.
  const auto healthy = NewLine({ConnTo(fast.address())}, 2, "eth0");
  // One connection at 2 Mb/s against a target of 8, whose 90% is 7.2, keeps this line short
  // however long it runs.
  const auto starved = NewLine({ConnTo(slow.address())}, 8, "ppp0");
  healthy->Run();
  starved->Run();
  // Without this wait, the time spent connecting could fall between the first two odometer
  // readings and drag the healthy line below 90% of its target.
  ASSERT_TRUE(
      testing_util::WaitUntil([&] { return SumRecvByte(healthy->Stats()) > 0 && SumRecvByte(starved->Stats()) > 0; }));
  const auto engine = NewRXSpeedEngine({healthy, starved}, log_.logger());
  // Subscribed before the velometer starts, so that no early request is missed.
  Watch(engine);

  const auto velometer = NewVelometer(engine, 1s, log_.logger());
  std::thread run([&] { velometer->Run(); });
  // The first pass only reads the odometers; each later one measures both lines.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return Measured("eth0") >= 3 && Measured("ppp0") >= 3; }));
  // Run() holds its thread until Stop(). Joining before the lines stop keeps a pass from measuring
  // a line that has already ended.
  velometer->Stop();
  run.join();
  healthy->Stop();
  starved->Stop();

  // A multiset keeps repeats, so a second warning for the same NIC, after the first pass has
  // stored its odometer, would fail the comparison.
  std::multiset<std::string> unknown;
  for (const std::string& m : log_.Messages("warn")) {
    if (m.starts_with("not exist odometer")) unknown.insert(m);
  }
  EXPECT_EQ(unknown, (std::multiset<std::string>{"not exist odometer about tester nic: [eth0]",
                                                 "not exist odometer about tester nic: [ppp0]"}));
  const std::vector<std::string> adds = Adds();
  EXPECT_GE(adds.size(), 2u);
  // Tester IDs follow from the NIC name, which is why the two lines use different ones; a single
  // request for the healthy line fails here.
  for (const std::string& id : adds) EXPECT_EQ(id, starved->ID());
  EXPECT_TRUE(log_.Has("debug", "Velometer exit!!!"));
}

}  // namespace
}  // namespace rx
