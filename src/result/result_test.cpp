/*
 * Checks how a Result is filled, summed and printed, against numbers worked out by hand. The
 * summing and printing tests use plain values. The others drive the real sampler, prober and
 * tester, fed by a faked /proc/net/dev, a shell script in place of ping, and connections that
 * never run. Many tests preset fields to odd values such as -1, 5 or 7, so that a field left alone
 * can be told from one set to zero.
 */
#include "result/result.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/stop_signal.h"
#include "droppacker/droppacker.h"
#include "nicstater/nic_stater.h"
#include "protocols/tcp/tcp_protocol.h"
#include "settings/settings.h"
#include "speedtest/speed_tester.h"
#include "testing_util/fake_clock.h"
#include "testing_util/proc_net_dev.h"
#include "testing_util/fake_host.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"
#include "units/size.h"

namespace result {
namespace {

using speedtest::SpeedStat;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A connection that ran from `start` to `end` (0: still running at `stat_at`).
SpeedStat Conn(int64_t start, int64_t end, int64_t stat_at, int64_t send_byte, int64_t send_count,
               int64_t recv_byte = 0, int64_t recv_count = 0) {
  // RunNs isn't set, so the run time comes from the whole-second stamps, and cases can be worked
  // out from `start`, `end` and `stat_at`.
  SpeedStat s;
  s.StartAtTs = start;
  s.EndAtTs = end;
  s.StatAtTs = stat_at;
  s.SendByte = send_byte;
  s.SendCount = send_count;
  s.RecvByte = recv_byte;
  s.RecvCount = recv_count;
  return s;
}

// Returns everything Print wrote, final newline included. It is for results that must print;
// failures are tested with Print directly.
std::string Printed(const Result& r, bool json, const std::string& direction) {
  std::ostringstream out;
  const base::Status printed = r.Print(json, direction, out);
  EXPECT_TRUE(printed.ok()) << "input: " << direction << ": " << printed.message();
  return out.str();
}

TEST(SumStatsTest, WholeTestRatesOverTheLongestConnection) {
  struct Want {
    int64_t interval;
    double send_bitps, sendps, send_wait;
    double recv_bitps, recvps, recv_wait;
  };
  struct Case {
    std::string name;
    std::vector<SpeedStat> stats;
    Want want;
  };
  // First case: 10000000 bytes and 1000 writes over 10 s give 8000000 bit/s, 100 writes a second
  // and 10 ms each. Second: no end, so 105 - 100 = 5 s; 2000000 bytes and 40 reads give 3200000
  // bit/s, 8 a second and 125 ms. Third: the end at 102 wins over the copy at 200, so 1000 bytes
  // in 2 s give 4000 bit/s.
  const std::vector<Case> cases = {
      {"10 s and 4 s, shorter one counts fully",
       {Conn(100, 110, 120, 6000000, 600), Conn(100, 104, 120, 4000000, 400)},
       {10, 8000000, 100, 10, 0, 0, -1}},
      {"still running counts up to its copy",
       {Conn(100, 0, 105, 1000000, 50, 2000000, 40)},
       {5, 1600000, 10, 100, 3200000, 8, 125}},
      {"ended earlier than the copy", {Conn(100, 102, 200, 1000, 4, 0, 0)}, {2, 4000, 2, 500, 0, 0, -1}},
  };
  for (const Case& c : cases) {
    Result r;
    r.SendWait = -1;
    r.RecvWait = -1;  // left as they were when nothing was counted
    const base::Status summed = r.SumStats(c.stats);
    ASSERT_TRUE(summed.ok()) << "input: " << c.name << ": " << summed.message();
    EXPECT_EQ(r.Interval, c.want.interval) << "input: " << c.name;
    EXPECT_DOUBLE_EQ(r.SendBitps, c.want.send_bitps) << "input: " << c.name;
    EXPECT_DOUBLE_EQ(r.Sendps, c.want.sendps) << "input: " << c.name;
    EXPECT_DOUBLE_EQ(r.SendWait, c.want.send_wait) << "input: " << c.name;
    EXPECT_DOUBLE_EQ(r.RecvBitps, c.want.recv_bitps) << "input: " << c.name;
    EXPECT_DOUBLE_EQ(r.Recvps, c.want.recvps) << "input: " << c.name;
    EXPECT_DOUBLE_EQ(r.RecvWait, c.want.recv_wait) << "input: " << c.name;
    EXPECT_EQ(r.Stats.size(), c.stats.size()) << "input: " << c.name;
  }
}

TEST(SumStatsTest, SumsEveryCounterOntoWhatWasThere) {
  // The nine counters hold 1 to 9, each value once, so one added to the wrong sum gives a wrong
  // total.
  SpeedStat a = Conn(0, 10, 10, 1, 2, 3, 4);
  a.SendRetranPackage = 5;
  a.SendFailedByte = 6;
  a.SendFailedCount = 7;
  a.RecvFailedByte = 8;
  a.RecvFailedCount = 9;
  Result r;
  // Two sums start above zero to show that SumStats adds to what is there.
  r.SumSendByte = 1000;
  r.SumRecvFailedCount = 1000;
  ASSERT_TRUE(r.SumStats({a, a}).ok());
  const std::vector<int64_t> sums = {r.SumSendByte,       r.SumSendRetranPackage, r.SumSendFailedByte,
                                     r.SumSendCount,      r.SumSendFailedCount,   r.SumRecvByte,
                                     r.SumRecvFailedByte, r.SumRecvCount,         r.SumRecvFailedCount};
  // Each sum is twice its counter, as the record is passed twice: 1000 + 2 * 1 = 1002 and 1000 + 2
  // * 9 = 1018 for the preset ones.
  EXPECT_EQ(sums, std::vector<int64_t>({1002, 10, 12, 4, 14, 6, 16, 8, 1018}));
  // The rate covers the preset 1000 bytes too, since it is taken from the sum and not from the
  // records passed.
  EXPECT_DOUBLE_EQ(r.SendBitps, 1002 * 8 / 10.0);
}

TEST(SumStatsTest, NoRunTimeFailsButKeepsTheSums) {
  struct Case {
    std::string name;
    std::vector<SpeedStat> stats;
    int64_t want_sum_send_byte;
  };
  // The run times are none, 100 - 100 = 0, and for the last case 99 - 100 = -1 and 100 - 100 = 0.
  // None is above 0, yet the bytes still add up, as in 500 + 20 = 520.
  const std::vector<Case> cases = {
      {"no connections", {}, 0},
      {"copied in the second it started", {Conn(100, 0, 100, 500, 5)}, 500},
      {"clock went back", {Conn(100, 0, 99, 500, 5), Conn(100, 100, 200, 20, 1)}, 520},
  };
  for (const Case& c : cases) {
    Result r;
    // A marker: the failing call must leave an earlier rate as it was.
    r.SendBitps = 7;
    const base::Status summed = r.SumStats(c.stats);
    ASSERT_FALSE(summed.ok()) << "input: " << c.name;
    EXPECT_EQ(summed.message(), "max interval is 0") << "input: " << c.name;
    EXPECT_EQ(r.SumSendByte, c.want_sum_send_byte) << "input: " << c.name;
    EXPECT_TRUE(r.Stats.empty()) << "input: " << c.name;
    EXPECT_EQ(r.SendBitps, 7) << "input: " << c.name;
    EXPECT_EQ(r.Interval, 0) << "input: " << c.name;
  }
}

constexpr char kDev[] = "/proc/net/dev";
using testing_util::ProcNetDevLine;
constexpr const char* kDevHeader = testing_util::kProcNetDevHeader;

TEST(GetNicResultTest, SinceTheSamplerStarted) {
  struct Case {
    std::string nic;
    int64_t want_sent, want_received;
    double want_send_bitps, want_recv_bitps;
  };
  // Sent bytes go from 7000 to 2507000 and received bytes from 5000 to 1005000. Over 10 s that
  // makes 2500000 * 8 / 10 = 2000000 and 1000000 * 8 / 10 = 800000 bit/s. An interface that isn't
  // in the file gives zeros.
  const std::vector<Case> cases = {
      {"eth0", 2500000, 1000000, 2000000, 800000},
      {"missing0", 0, 0, 0, 0},
  };
  // The file has to hold the first counters before the sampler is made, because they are the
  // baseline the totals are measured from.
  testing_util::FakeHost host({{kDev, kDevHeader + ProcNetDevLine("eth0", 5000, 7000)}});
  testing_util::FakeClock clock;
  auto sampler = nicstater::NicStater::New(clock);
  ASSERT_TRUE(sampler.ok()) << sampler.message();
  // New counters and the clock step both come before Stat, so that its sample sees the growth and
  // the 10 s together.
  host.Write(kDev, kDevHeader + ProcNetDevLine("eth0", 1005000, 2507000));
  clock.Advance(seconds(10));
  (*sampler)->Stat();
  for (const Case& c : cases) {
    Result r;
    r.SetNic(c.nic);
    r.GetNicResult(**sampler);
    EXPECT_EQ(r.SumSendNicByte, c.want_sent) << "input: " << c.nic;
    EXPECT_EQ(r.SumRecvNicByte, c.want_received) << "input: " << c.nic;
    EXPECT_DOUBLE_EQ(r.SendNicBitps, c.want_send_bitps) << "input: " << c.nic;
    EXPECT_DOUBLE_EQ(r.RecvNicBitps, c.want_recv_bitps) << "input: " << c.nic;
    // The span belongs to the sampler and not to an interface, so the missing one reports 10 as
    // well.
    EXPECT_EQ(r.NicStatInterval, 10) << "input: " << c.nic;
  }
}

// A ping stand-in that prints the next of the summaries it was given.
class FakePing {
 public:
  // Each run of the script adds a line to "calls" and then prints the file numbered by the line
  // count: the first run prints out1, the second out2. That is why the files are numbered from 1.
  explicit FakePing(const std::vector<std::string>& outputs) {
    for (size_t i = 0; i < outputs.size(); ++i) dir_.Write("out" + std::to_string(i + 1), outputs[i]);
    dir_.Write("calls", "");
    program_ = dir_.Write("ping",
                          "#!/bin/sh\n"
                          "d=$(dirname \"$0\")\n"
                          "echo x >> \"$d/calls\"\n"
                          "cat \"$d/out$(wc -l < \"$d/calls\")\"\n");
    // The script is started as a program, so it needs the execute permission.
    chmod(program_.c_str(), 0755);
  }
  droppacker::PingOptions Options() const { return {10, program_}; }

 private:
  testing_util::TempDir dir_;
  std::string program_;
};

// With 100 packets the percentage is also the number lost: Loss(3) reads 97 received and 3% loss.
std::string Loss(int percent) {
  return "100 packets transmitted, " + std::to_string(100 - percent) + " received, " + std::to_string(percent) +
         "% packet loss, time 1001ms\n";
}

TEST(GetDropPackResultTest, TotalsAndRatio) {
  // The installed settings outlive this scope, so the test puts the defaults back at its end.
  settings::Settings s = settings::Defaults();
  s.ping_host = "127.0.0.1";
  settings::Install(s);
  evloop::Loop loop;
  ASSERT_TRUE(loop.Start().ok());
  struct Case {
    std::string name;
    std::vector<int> losses;  // percent per test
    double want_max, want_rate;
    int64_t want_send, want_drop;
  };
  // Last case: two tests of 100 pings lose 5 and 1, so 6 of 200 are lost, a ratio of 0.03, while
  // the maximum stays at the worse test's 0.05. With nothing sent, DropRate keeps its initial 0.
  const std::vector<Case> cases = {
      {"nothing sent leaves the ratio", {}, 0, 0, 0, 0},
      {"one test", {3}, 0.03, 0.03, 100, 3},
      {"worst and average differ", {5, 1}, 0.05, 0.03, 200, 6},
  };
  for (const Case& c : cases) {
    std::vector<std::string> outputs;
    for (int loss : c.losses) outputs.push_back(Loss(loss));
    // Declared before the prober and so destroyed after it: the script must exist for as long as
    // the prober may run it.
    FakePing ping(outputs);
    droppacker::Droppacker prober("lo", 100, ping.Options());
    // The prober stops itself after the case's tests.
    std::atomic<size_t> readings{0};
    // Registered before Start, so the first reading is counted too.
    prober.Register([&](double) {
      if (++readings == c.losses.size()) prober.Stop();
    });
    // With no losses to report, the prober must not start: the count would go from 0 to 1, never
    // match the size 0, and Stop would not be called.
    if (!c.losses.empty()) prober.Start(loop);
    ASSERT_TRUE(testing_util::WaitUntil([&] { return readings == c.losses.size(); })) << "input: " << c.name;
    Result r;
    r.GetDropPackResult(prober);
    EXPECT_DOUBLE_EQ(r.MaxDropRate, c.want_max) << "input: " << c.name;
    EXPECT_EQ(r.TotalSend, c.want_send) << "input: " << c.name;
    EXPECT_EQ(r.TotalDrop, c.want_drop) << "input: " << c.name;
    EXPECT_DOUBLE_EQ(r.DropRate, c.want_rate) << "input: " << c.name;
  }
  settings::Install(settings::Defaults());
}

// A tester over two planned connections that never run; its records
// start at 0, so any copy of them has a run time.
class GetSpeedtestResultTest : public testing::Test {
 protected:
  void SetUp() override {
    host_.Write(kDev, kDevHeader + ProcNetDevLine("eth9", 1000, 1000));
    speedtest::Spec spec;
    spec.StatNic = "eth9";
    spec.RXBandwidth = units::Size(100000000);
    spec.TestDuration = seconds(10);
    spec.SizePerWriteByte = units::Size(256000);
    spec.SizePerReadByte = units::Size(256000);
    // Two connections, which is the record count the tests expect. Nothing has to listen on these
    // ports because the tester is never started.
    spec.Conns = {{"127.0.0.1:9", "", "", {}, {}, {}}, {"127.0.0.1:10", "", "", {}, {}, {}}};
    auto tester = speedtest::NewSpeedTester(stop_, std::make_shared<tcp::TCPProtocol>(), nullptr, 52, {},
                                            speedtest::Mode::kRemoteUrl, spec);
    // A fatal failure in SetUp keeps the test body from running, so tests may use tester_ without
    // checking it.
    ASSERT_TRUE(tester.ok()) << tester.message();
    tester_ = std::move(*tester);
  }

  // Runs the line watch until it finds the line silent, after one copy
  // of the records taken while it still carried traffic.
  void SilenceLine() {
    // Made while the counters stand at 1000, so that the 5000 written next counts as traffic.
    auto nics = nicstater::NewNicStater();
    ASSERT_TRUE(nics.ok()) << nics.message();
    host_.Write(kDev, kDevHeader + ProcNetDevLine("eth9", 5000, 5000));
    // The watch runs on its own thread so that this one can change the counters under it. It
    // borrows `nics`, which therefore has to live until the join.
    std::thread watch([&] { tester_->CheckRxLineRetry(**nics, milliseconds(10)); });
    // The live copy has to exist before the line goes silent, or there would be no records to
    // report. These waits use EXPECT because an ASSERT would return with the thread unjoined, and
    // destroying a joinable std::thread ends the program.
    EXPECT_TRUE(testing_util::WaitUntil([&] { return !tester_->RxStats().empty(); }));
    host_.Write(kDev, kDevHeader + ProcNetDevLine("eth9", 0, 0));
    EXPECT_TRUE(testing_util::WaitUntil([&] { return tester_->RxLineReply(); }));
    watch.join();
  }

  testing_util::FakeHost host_;
  std::shared_ptr<base::StopSignal> stop_ = std::make_shared<base::StopSignal>();
  std::unique_ptr<speedtest::SpeedTester> tester_;
};

TEST_F(GetSpeedtestResultTest, DirectionChoosesRecordsAndCode) {
  struct Case {
    std::string direction;
    std::string want_err;
    int64_t want_code;
    std::string want_message;
    size_t want_records;
  };
  // "TX" keeps the caller's code and message, "RX" replaces them. Lower-case "tx" matches neither:
  // it takes no records and fails for want of a run time.
  const std::vector<Case> cases = {
      {"TX", "", 5, "caller's", 2},
      {"RX", "", 0, "run normally", 2},
      {"tx", "max interval is 0", 5, "caller's", 0},
      {"", "max interval is 0", 5, "caller's", 0},
  };
  for (const Case& c : cases) {
    Result r;
    // Neither value is one that the "RX" branch sets, so an untouched code can be recognised.
    r.Code = 5;
    r.Message = "caller's";
    const base::Status got = r.GetSpeedtestResult(*tester_, c.direction);
    EXPECT_EQ(got.message(), c.want_err) << "input: " << c.direction;
    EXPECT_EQ(r.Code, c.want_code) << "input: " << c.direction;
    EXPECT_EQ(r.Message, c.want_message) << "input: " << c.direction;
    EXPECT_EQ(r.Stats.size(), c.want_records) << "input: " << c.direction;
  }
}

TEST_F(GetSpeedtestResultTest, SilentLineReportsTheLastLiveRecords) {
  SilenceLine();
  // Read after the watch has been joined, so the records can't change between here and the
  // comparison.
  const std::vector<SpeedStat> live = tester_->RxStats();
  ASSERT_EQ(live.size(), 2u);
  Result r;
  ASSERT_TRUE(r.GetSpeedtestResult(*tester_, "RX").ok());
  EXPECT_EQ(r.Code, 2);
  EXPECT_EQ(r.Message, "line retry pppoe");
  ASSERT_EQ(r.Stats.size(), live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ(r.Stats[i].ID, live[i].ID);
    EXPECT_EQ(r.Stats[i].EndAtTs, live[i].EndAtTs);  // set by the watch, never by the idle clients
    EXPECT_NE(r.Stats[i].EndAtTs, 0);
  }
  // The records start at 0, so the run time in seconds is the end stamp itself.
  EXPECT_EQ(r.Interval, live.front().EndAtTs);

  // The same tester asked for "TX" still gives its own records, without an end stamp: the watch
  // stamped only the copy it kept. The preset 7 must survive as well.
  Result tx;
  tx.Code = 7;
  ASSERT_TRUE(tx.GetSpeedtestResult(*tester_, "TX").ok());
  EXPECT_EQ(tx.Code, 7);
  EXPECT_EQ(tx.Stats.front().EndAtTs, 0);
}

// Both directions are filled, so a printout shows which one was picked. The figures agree with
// each other: 10000000 bytes in 10 s are 8000000 bit/s, 125 writes make 12.5 a second and 80 ms
// each, and 3 of 200 pings are 0.015.
Result Sample() {
  Result r;
  r.Nic = "eth0";
  r.SendBitps = 8000000;
  r.Sendps = 12.5;
  r.SumSendByte = 10000000;
  r.SumSendCount = 125;
  r.SumSendRetranPackage = 2;
  r.SendWait = 80;
  r.Interval = 10;
  r.MaxDropRate = 0.25;
  r.TotalSend = 200;
  r.TotalDrop = 3;
  r.DropRate = 0.015;
  r.RecvBitps = 50000000;
  r.Recvps = 100;
  r.SumRecvByte = 62500000;
  r.SumRecvCount = 1000;
  r.RecvWait = 10;
  r.SendNicBitps = 9123456;
  r.SumSendNicByte = 11400000;
  r.RecvNicBitps = 40000;
  r.SumRecvNicByte = 50000;
  r.NicStatInterval = 11;
  return r;
}

TEST(PrintTest, TextByDirection) {
  const std::string head = "SpeedTest Result: nic (eth0)\n";
  // The same line ends the text for each direction. 9123456 bit/s rounds to 9.12, and 11400000
  // bytes times 8 print as 91.20.
  const std::string nic =
      "    NicSend: bps=9.12Mb/s bits=91.20Mib, NicRecv: bps=0.04Mb/s bits=0.40Mib nicInterval=11s\n";
  struct Case {
    std::string direction;
    std::string want;
  };
  // Upper-case "TX" is no print direction, so only the heading and the NIC line remain.
  const std::vector<Case> cases = {
      {"tx", head +
                 "    Send: bps=8.00Mb/s iops=12.50/s io=80.00Mib(125) retranPack=2 wait=80.000ms interval=10s\n"
                 "    Drop: MaxDropRate=0.25 TotalSend=200, TotalDrop=3 DropRate=0.015000\n" +
                 nic},
      {"rx", head + "    Recv: bps=50.00Mb/s iops=100.00/s io=62.50MiB(1000) wait=10.000ms interval=10s\n" + nic},
      {"TX", head + nic},
      {"", head + nic},
  };
  for (const Case& c : cases) EXPECT_EQ(Printed(Sample(), false, c.direction), c.want) << "input: " << c.direction;
}

// A result nobody filled still prints the send and drop lines with zeros, but no delivered line,
// since no node reported.
TEST(PrintTest, TextOfAnEmptyResult) {
  EXPECT_EQ(Printed(Result{}, false, "tx"),
            "SpeedTest Result: nic ()\n"
            "    Send: bps=0.00Mb/s iops=0.00/s io=0.00Mib(0) retranPack=0 wait=0.000ms interval=0s\n"
            "    Drop: MaxDropRate=0.00 TotalSend=0, TotalDrop=0 DropRate=0.000000\n"
            "    NicSend: bps=0.00Mb/s bits=0.00Mib, NicRecv: bps=0.00Mb/s bits=0.00Mib nicInterval=0s\n");
}

// Compared as a whole, so key order, the indentation of 2 and the final newline all count. Rates
// print with a decimal part and counters without, so changing a field's type would show. The
// delivered keys are missing because Sample sets no reported sends.
const char kSampleJSON[] = R"({
  "Code": 1,
  "Message": "pull node fail,no node",
  "Nic": "eth0",
  "SumSendByte": 10000000,
  "SumSendRetranPackage": 2,
  "SumSendFailedByte": 0,
  "SumSendCount": 125,
  "SumSendFailedCount": 0,
  "SumRecvByte": 62500000,
  "SumRecvFailedByte": 0,
  "SumRecvCount": 1000,
  "SumRecvFailedCount": 0,
  "SendBitps": 8000000.0,
  "Sendps": 12.5,
  "SendWait": 80.0,
  "RecvBitps": 50000000.0,
  "Recvps": 100.0,
  "RecvWait": 10.0,
  "Interval": 10,
  "SumSendNicByte": 11400000,
  "SumRecvNicByte": 50000,
  "SendNicBitps": 9123456.0,
  "RecvNicBitps": 40000.0,
  "SendBitps95": 1.5,
  "SendBitpsMax": 0.0,
  "SendBitpsMdev": 0.0,
  "RecvBitps95": 0.0,
  "RecvBitpsMax": 0.0,
  "RecvBitpsMdev": 0.0,
  "SendNicBitps95": 0.0,
  "SendNicBitpsMax": 0.0,
  "SendNicBitpsMdev": 0.0,
  "RecvNicBitps95": 0.0,
  "RecvNicBitpsMax": 0.0,
  "RecvNicBitpsMdev": 2.25,
  "NicStatInterval": 11,
  "MaxDropRate": 0.25,
  "TotalSend": 200,
  "TotalDrop": 3,
  "DropRate": 0.015,
  "Stats": STATS
}
)";

// The first line has no indentation because it follows the "Stats" key; the others are indented
// for their place inside the result.
const char kStatsJSON[] = R"([
    {
      "SendByte": 1,
      "SendRetranPackage": 2,
      "SendCount": 3,
      "SendFailedByte": 4,
      "SendFailedCount": 5,
      "RecvByte": 6,
      "RecvCount": 7,
      "RecvFailedByte": 8,
      "RecvFailedCount": 9,
      "ConnectFailedCount": 10,
      "StartAtTs": 11,
      "EndAtTs": 12,
      "StatAtTs": 13,
      "ID": "654321",
      "Connected": 1
    }
  ])";

std::string SampleJSON(const std::string& stats) {
  std::string want = kSampleJSON;
  // The search is case-sensitive, so it finds the placeholder and not the "Stats" key before it.
  // The 5 is the placeholder's length.
  return want.replace(want.find("STATS"), 5, stats);
}

TEST(PrintTest, JSONIndentedWithFieldNamesInOrder) {
  Result r = Sample();
  r.Code = 1;
  r.Message = "pull node fail,no node";
  r.SendBitps95 = 1.5;
  r.RecvNicBitpsMdev = 2.25;
  // JSON has both sides whatever the direction, so the output must be the same each time. Without
  // records, Stats is null.
  for (const std::string direction : {"tx", "rx", ""}) {
    EXPECT_EQ(Printed(r, true, direction), SampleJSON("null")) << "input: " << direction;
  }
  // Filled by position, in the order in which SpeedStat declares its fields. The values match the
  // keys of kStatsJSON one by one.
  r.Stats = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, "654321", 1}};
  EXPECT_EQ(Printed(r, true, "tx"), SampleJSON(kStatsJSON));
}

TEST(PrintTest, JSONFailsOnRatesThatAreNotNumbers) {
  struct Case {
    std::string name;
    // A pointer to member lets each row of the table name the rate it spoils.
    double Result::*field;
    double value;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"SendBitps NaN", &Result::SendBitps, kNaN, "marshal result failed: unsupported value: NaN"},
      {"RecvNicBitps +Inf", &Result::RecvNicBitps, kInf, "marshal result failed: unsupported value: +Inf"},
      {"DropRate -Inf", &Result::DropRate, -kInf, "marshal result failed: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    // The sample is finite everywhere else, so the error can only come from the field changed
    // next.
    Result r = Sample();
    r.*c.field = c.value;
    std::ostringstream out;
    const base::Status printed = r.Print(true, "tx", out);
    EXPECT_EQ(printed.message(), c.want_err) << "input: " << c.name;
    // The stream stays empty, which shows that the JSON is encoded in full before anything is
    // written.
    EXPECT_EQ(out.str(), "") << "input: " << c.name;
  }
}

TEST(BitpsDetailTest, EachDirectionCarriesItsOwnFigures) {
  // Twelve different numbers, 1 to 6 for sending and 11 to 16 for receiving, so a swapped field or
  // direction can't go unnoticed.
  Result r;
  r.SendBitps95 = 1;
  r.SendBitpsMax = 2;
  r.SendBitpsMdev = 3;
  r.SendNicBitps95 = 4;
  r.SendNicBitpsMax = 5;
  r.SendNicBitpsMdev = 6;
  r.RecvBitps95 = 11;
  r.RecvBitpsMax = 12;
  r.RecvBitpsMdev = 13;
  r.RecvNicBitps95 = 14;
  r.RecvNicBitpsMax = 15;
  r.RecvNicBitpsMdev = 16;
  // Lists the application figures before the NIC ones, so that one comparison covers all six and a
  // mismatch prints them together.
  const auto figures = [](const types::BitpsDetail& d) {
    return std::vector<double>{d.Bps95, d.BpsMax, d.BpsMdev, d.NICBps95, d.NICBpsMax, d.NICBpsMdev};
  };
  EXPECT_EQ(figures(r.SendBitpsDetail()), std::vector<double>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(figures(r.RecvBitpsDetail()), std::vector<double>({11, 12, 13, 14, 15, 16}));
}

}  // namespace
}  // namespace result
