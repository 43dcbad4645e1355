#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <numeric>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing_util/running_program.h"
#include "settings/settings.h"
#include "testing_util/captured_log.h"
#include "testing_util/lab.h"
#include "testing_util/lab_fixture.h"
#include "testing_util/ns_http_server.h"
#include "testing_util/program.h"
#include "testing_util/temp_dir.h"
#include "tx/tx_runner.h"

namespace tx {
namespace {

struct Steady {
  double app = 0;  // Mb/s
  double nic = 0;  // Mb/s
};

// The mean of a line's per-second sums ("SUM(nic): ... bps=X ... nicSendBps=Y")
// over the second half of the test: by then the socket buffers have filled,
// so the application writes only what the line drains. A mean, not a
// median: a second's application figure moves by whole blocks, and only
// over many seconds does it settle below the line's.
Steady SteadyRates(const std::string& progress, const std::string& nic) {
  std::vector<double> app, sent;
  std::istringstream lines(progress);
  std::string line;
  const std::regex sum("^SUM\\(" + nic + "\\): .* bps=([0-9.]+)Mb/s .* nicSendBps=([0-9.]+)Mb/s");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (!std::regex_search(line, m, sum)) continue;
    app.push_back(std::stod(m[1]));
    sent.push_back(std::stod(m[2]));
  }
  if (app.empty()) return {};
  const auto secondHalfMean = [](const std::vector<double>& v) {
    const auto half = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    return std::accumulate(half, v.end(), 0.0) / static_cast<double>(v.end() - half);
  };
  return {secondHalfMean(app), secondHalfMean(sent)};
}

using testing_util::Lab;
using Json = nlohmann::json;

constexpr char kRunDuration[] = "12s";

// A lab of shaped lines, each with a framed node, and the files a test
// command needs: a multi-line description naming every line and a node
// list of `nodes` lines.
class TxLabTest : public ::testing::Test {
 protected:
  void Up(const std::vector<std::string>& rates) {
    auto lab = Lab::Up(rates);
    ASSERT_TRUE(lab.ok()) << lab.message();
    lab_ = std::move(*lab);
    collector_ = std::make_unique<testing_util::Collector>(lab_->HostNs());
    Json lines = Json::array();
    for (size_t k = 1; k <= rates.size(); ++k) {
      lines.push_back({{"nic", Lab::LineNic(k)}, {"networkbw", 100}});
      nodes_.emplace_back();
      StartNode(static_cast<int>(k));
    }
    network_ = dir_.Write("network.json", Json{{"type", "multi"}, {"multi_line", lines}}.dump());
    settings_ = dir_.Write("settings.json", Json{{"ping_host", Lab::kPingTarget}, {"report_url", collector_->Url()}}.dump());
  }

  // The node behind `line`, started again if it ran; returns once it listens.
  void StartNode(int line) {
    auto& node = nodes_.at(static_cast<size_t>(line - 1));
    node.reset();
    node = std::make_unique<testing_util::RunningProgram>(
        Lab::InNs(lab_->NodeNs(line), {testing_util::BinPath("speedtest-node"), "--verbose", "--tcp",
                                       Lab::NodeAddr(line) + ":9000", "--udp", Lab::NodeAddr(line) + ":9000"}),
        std::map<std::string, std::string>{});
    ASSERT_EQ(node->WaitLines(1, std::chrono::seconds(10)).size(), 1u) << node->Err();
  }

  // Stops the node behind `line` and returns the rate, in bits per second,
  // at which datagrams reached it, by its own count and clock.
  double NodeUdpBitps(int line) {
    auto& node = nodes_.at(static_cast<size_t>(line - 1));
    EXPECT_EQ(node->Stop(SIGTERM, std::chrono::seconds(10)), 0);
    const auto closed = testing_util::LogLines(node->Err(), "debug", "udp closed");
    if (closed.size() != 1 || closed[0].line["seconds"].get<double>() <= 0) {
      ADD_FAILURE() << node->Err();
      return 0;
    }
    return closed[0].line["bytes"].get<double>() * 8 / closed[0].line["seconds"].get<double>();
  }

  // An upload of line 1 at `bits_per_second` whose loss above 5% lowers
  // its rate.
  TxCtxImpl RateUpdatesOnLine1(int64_t bits_per_second) {
    TxCtxImpl ctx;
    ctx.BindNic = ctx.StatNic = Lab::LineNic(1);
    ctx.Bandwidth = units::Size(bits_per_second);
    ctx.SizePerReadByte = units::Size(256000);
    ctx.EnableUpdateRate = true;
    ctx.MaxDropRate = 0.05;
    ctx.FileServerV2 = NodeList({1});
    return ctx;
  }

  // Runs the upload of `ctx` on its line in a thread inside the lab's host,
  // with its phases shortened to `times`, and returns its result; `log`
  // takes its logs.
  result::Result RunPhased(TxCtxImpl ctx, SchedulerTimes times, testing_util::CapturedLog& log) {
    const settings::Settings saved = settings::Current();
    settings::Settings lab_settings = saved;
    lab_settings.ping_host = Lab::kPingTarget;
    settings::Install(lab_settings);
    ctx.Quiet = true;
    result::Result outcome;
    std::thread host([&] {
      const base::Status entered = testing_util::EnterNetns(lab_->HostNs());
      ASSERT_TRUE(entered.ok()) << entered.message();
      std::ostringstream out;
      // Made here, so that its pings leave from the host's namespace.
      evloop::Loop control;
      ASSERT_TRUE(control.Start().ok());
      NewTxRunner built =
          NewTxRunnerImpl(log.logger(), ctx, std::make_shared<base::StopSignal>(), control, out, times);
      ASSERT_TRUE(built.status.ok()) << built.status.message();
      built.runner->RunTx();
      std::this_thread::sleep_until(built.runner->PhasesEnd());  // the line runs its phases
      const auto [r, status] = built.runner->GetRlt();
      EXPECT_TRUE(status.ok()) << status.message();
      outcome = r;
    });
    host.join();
    settings::Install(saved);
    return outcome;
  }

  std::string NodeList(const std::vector<int>& lines) {
    Json nodes = Json::array();
    for (int k : lines) nodes.push_back({{"ip", Lab::NodeAddr(k)}, {"port", 9000}});
    return dir_.Write("nodes.json", nodes.dump());
  }

  // Runs `speedtest tx --json ...` in the host and returns its results by
  // line; `progress` gets the standard output.
  std::map<std::string, Json> Run(const std::vector<std::string>& options, std::string* progress = nullptr,
                                  const std::string& duration = kRunDuration) {
    std::vector<std::string> argv = {testing_util::BinPath("speedtest"), "tx", "--json", "--networkV2Json", network_};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"100Mb", duration});
    const auto run = testing_util::RunProgram(Lab::InNs(lab_->HostNs(), argv), {{"SPEEDTEST_SETTINGS", settings_}});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    if (progress != nullptr) *progress = run.out;
    std::map<std::string, Json> by_line;
    // The results follow the progress lines.
    const size_t at = run.out.starts_with("{") ? 0 : run.out.find("\n{") + 1;
    const Json out = Json::parse(run.out.substr(at), nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << run.out;
    if (out.is_discarded()) return by_line;
    const Json results = out.contains("rlts") ? out["rlts"] : Json::array({out});
    for (const auto& r : results) by_line[r["Nic"]] = r;
    return by_line;
  }

  void SetUp() override {
    if (!testing_util::IsRoot()) GTEST_SKIP() << "the line lab needs root";
  }

  testing_util::TempDir dir_;
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<testing_util::Collector> collector_;
  std::vector<std::unique_ptr<testing_util::RunningProgram>> nodes_;
  std::string network_;
  std::string settings_;
};

TEST_F(TxLabTest, TwoShapedLinesMeasuredInParallelAndReported) {
  Up({"50mbit", "20mbit"});
  std::string progress;
  // Over the second half the application's bytes trail the line's by the
  // frames' headers, 66 of every 1514 bytes (4.4%), give or take the change
  // in what the socket buffers hold between its ends: up to a megabyte on a
  // busy host, so the half must be long enough for that to stay below the
  // headers' share.
  const auto results = Run({"--direct_v2", NodeList({1, 2})}, &progress, "28s");
  const std::map<std::string, double> shaped = {{"line1", 50}, {"line2", 20}};  // Mb/s
  for (const auto& [nic, rate] : shaped) {
    ASSERT_EQ(results.count(nic), 1u) << nic;
    EXPECT_EQ(results.at(nic)["Code"], 0) << results.at(nic).dump();
    const Steady steady = SteadyRates(progress, nic);
    EXPECT_NEAR(steady.nic, rate, rate * 0.05) << nic << "\n" << progress;
    // Headers travel on the line, not in the application's blocks.
    EXPECT_LT(steady.app, steady.nic) << nic << "\n" << progress;
  }
  const auto bodies = collector_->Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto report = nlohmann::ordered_json::parse(bodies[0]);
  ASSERT_EQ(report.size(), 2u) << bodies[0];
  const std::vector<std::string> keys = {
      "id", "f", "mode", "ipp", "res", "sn", "bnic", "bip", "snic", "abw", "abw_95", "abw_max", "abw_mdev",
      "nbw", "nbw_95", "nbw_max", "nbw_mdev", "ebw", "ebwp", "mlr", "alr", "mrtr", "artr", "bas", "bar",
      "bns", "bnr", "st", "et", "tt", "tcca", "e"};
  for (const auto& record : report) {
    std::vector<std::string> got;
    for (const auto& [key, value] : record.items()) got.push_back(key);
    EXPECT_EQ(got, keys);
  }
}

TEST_F(TxLabTest, InjectedLossShowsInTheDropRate) {
  Up({"30mbit"});
  ASSERT_TRUE(lab_->Loss(1, 50).ok());
  const auto results = Run({"--direct_v2", NodeList({1})});
  ASSERT_EQ(results.count("line1"), 1u);
  const double drop = results.at("line1")["DropRate"];
  EXPECT_GT(drop, 0.02);
  EXPECT_LT(drop, 0.10);
}

// A policer on the host refuses one datagram in ten: each refusal is a
// failed send, and the connections go on at their pace. The line carries
// more than is asked, so that its queue drops none.
TEST_F(TxLabTest, DatagramsAPolicerRefusesAreFailedSendsAndTheTestGoesOn) {
  Up({"1gbit"});
  ASSERT_TRUE(lab_->Police(1, 100).ok());
  const auto results = Run({"--protocol", "1", "--direct_v2", NodeList({1})}, nullptr, "8s");
  ASSERT_EQ(results.count("line1"), 1u);
  const Json& r = results.at("line1");
  const double sent = r["SumSendCount"].get<double>();
  const double refused = r["SumSendFailedCount"].get<double>();
  EXPECT_GT(sent, 1000) << r.dump();
  EXPECT_NEAR(refused / (sent + refused), 0.1, 0.05) << r.dump();
}

TEST_F(TxLabTest, UnreachableNodeFailsOnlyItsLine) {
  Up({"30mbit", "30mbit"});
  nodes_.pop_back();  // line 2's node goes away
  const auto results = Run({"--direct_v2", NodeList({1, 2})});
  // A line whose runner cannot be built reports no interface of its own.
  ASSERT_EQ(results.count(""), 1u);
  EXPECT_EQ(results.at("")["Code"], 5);
  EXPECT_EQ(results.at("")["Message"], "pull node count 0,len(nodes) <= 0");
  ASSERT_EQ(results.count("line1"), 1u);
  EXPECT_EQ(results.at("line1")["Code"], 0);
  EXPECT_GT(results.at("line1")["SendNicBitps95"].get<double>(), 0);
}

// With rate updates, loss above the limit lowers the closed-loop
// controller's expected rate. The phases are shortened.
TEST_F(TxLabTest, RateUpdatesLowerTheRateOnALossyLine) {
  Up({"30mbit"});
  ASSERT_TRUE(lab_->Loss(1, 200).ok());
  TxCtxImpl ctx = RateUpdatesOnLine1(20000000);
  ctx.Duration = std::chrono::seconds(20);
  ctx.Mode = 1;
  testing_util::CapturedLog log;
  RunPhased(ctx, SchedulerTimes{std::chrono::seconds(12), std::chrono::seconds(3), std::chrono::seconds(2)}, log);

  // The controller logs the expected rate it works to every period.
  double lowest = 1e9;
  const std::regex expect("^expect \\[([0-9.]+)\\]Mb/s");
  std::smatch m;
  for (const std::string& msg : log.Messages("info")) {
    if (std::regex_search(msg, m, expect)) lowest = std::min(lowest, std::stod(m[1]));
  }
  EXPECT_LT(lowest, 19.0);
}

// A UDP upload asked for 100 Mb/s on a line that carries 50 Mbit/s: the
// result says what reached the node, and with rate updates the upload
// settles on what the line carries. Pings, small and few, hardly see the
// line's limit, so only what the node reports can tell. `Up` made line 1.
class UdpUploadLabTest : public TxLabTest {
 protected:
  static constexpr double kCarried = 50e6;  // bits per second

  // The line's result; the node is started afresh after it.
  Json MeasureWithoutRateUpdates() {
    std::string progress;
    const auto results = Run({"--protocol", "1", "--direct_v2", NodeList({1})}, &progress, "10s");
    const double arrived = NodeUdpBitps(1);
    StartNode(1);
    if (results.count("line1") != 1) return Json();
    const Json& r = results.at("line1");
    EXPECT_TRUE(r.contains("DeliveredBitps")) << r.dump();
    EXPECT_NEAR(r.value("DeliveredBitps", 0.0), arrived, arrived * 0.02) << r.dump();
    EXPECT_NE(progress.find(" deliveredBps="), std::string::npos) << progress;
    return r;
  }

  void MeasureWithRateUpdates() {
    TxCtxImpl ctx = RateUpdatesOnLine1(100000000);
    ctx.Duration = std::chrono::seconds(14);
    ctx.Protocol = 1;
    testing_util::CapturedLog log;
    const result::Result r =
        RunPhased(ctx, SchedulerTimes{std::chrono::seconds(10), std::chrono::seconds(4), std::chrono::seconds(2)}, log);
    // The measuring phase's rate is the one the back-off settled on.
    EXPECT_NEAR(r.SendBitps, kCarried, kCarried * 0.1);
    EXPECT_NEAR(r.DeliveredBitps, kCarried, kCarried * 0.1);
  }
};

TEST_F(UdpUploadLabTest, MeasuresALineShapedOnTheHost) {
  Up({"50mbit"});
  const Json r = MeasureWithoutRateUpdates();
  // What the host's own queue dropped never left it. (Whether it drops or
  // holds the sockets back depends on how their buffers share the queue.)
  EXPECT_NEAR(r.value("SendBitps", 0.0), r.value("DeliveredBitps", 0.0), kCarried * 0.03) << r.dump();
  MeasureWithRateUpdates();
}

TEST_F(UdpUploadLabTest, MeasuresALinePolicedAtTheFarEnd) {
  Up({"1gbit"});
  ASSERT_TRUE(lab_->Limit(1, static_cast<int64_t>(kCarried / 8)).ok());
  const Json r = MeasureWithoutRateUpdates();
  // All of it left the host, and about half was lost.
  EXPECT_NEAR(r.value("SendBitps", 0.0), 100e6, 100e6 * 0.03) << r.dump();
  EXPECT_NEAR(r.value("DatagramLossRate", 0.0), 0.5, 0.1) << r.dump();
  MeasureWithRateUpdates();
}

// The same policer at the end of a long line, 40 ms each way, that loses
// one packet in 200 at random: the random loss stays below the back-off's
// limit, the policer's does not.
TEST_F(UdpUploadLabTest, MeasuresALongLinePolicedAtTheFarEnd) {
  Up({"1gbit"});
  ASSERT_TRUE(lab_->Delay(1, 40, 5).ok());
  ASSERT_TRUE(lab_->Limit(1, static_cast<int64_t>(kCarried / 8)).ok());
  const Json r = MeasureWithoutRateUpdates();
  EXPECT_NEAR(r.value("DatagramLossRate", 0.0), 0.5, 0.1) << r.dump();
  MeasureWithRateUpdates();
}

}  // namespace
}  // namespace tx
