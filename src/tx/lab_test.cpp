#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing_util/running_program.h"
#include "settings/settings.h"
#include "testing_util/captured_log.h"
#include "testing_util/lab.h"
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
      nodes_.push_back(std::make_unique<testing_util::RunningProgram>(
          Lab::InNs(lab_->NodeNs(k), {testing_util::BinPath("speedtest-node"), "--tcp", Lab::NodeAddr(k) + ":9000",
                                      "--udp", Lab::NodeAddr(k) + ":9000"}),
          std::map<std::string, std::string>{}));
      ASSERT_EQ(nodes_.back()->WaitLines(1, std::chrono::seconds(10)).size(), 1u) << nodes_.back()->Err();
    }
    network_ = dir_.Write("network.json", Json{{"type", "multi"}, {"multi_line", lines}}.dump());
    settings_ = dir_.Write("settings.json", Json{{"ping_host", Lab::kPingTarget}, {"report_url", collector_->Url()}}.dump());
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
// failed send, and the connections go on at their pace.
TEST_F(TxLabTest, DatagramsAPolicerRefusesAreFailedSendsAndTheTestGoesOn) {
  Up({"30mbit"});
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
// controller's expected rate. The runner runs in a thread inside the lab's
// host, with the phases shortened.
TEST_F(TxLabTest, RateUpdatesLowerTheRateOnALossyLine) {
  Up({"30mbit"});
  ASSERT_TRUE(lab_->Loss(1, 200).ok());
  const settings::Settings saved = settings::Current();
  settings::Settings lab_settings = saved;
  lab_settings.ping_host = Lab::kPingTarget;
  settings::Install(lab_settings);

  TxCtxImpl ctx;
  ctx.BindNic = ctx.StatNic = Lab::LineNic(1);
  ctx.Bandwidth = units::Size(20000000);
  ctx.SizePerReadByte = units::Size(256000);
  ctx.Duration = std::chrono::seconds(20);
  ctx.Mode = 1;
  ctx.EnableUpdateRate = true;
  ctx.MaxDropRate = 0.05;
  ctx.Quiet = true;
  ctx.FileServerV2 = NodeList({1});
  testing_util::CapturedLog log;
  std::thread host([&] {
    const base::Status entered = testing_util::EnterNetns(lab_->HostNs());
    ASSERT_TRUE(entered.ok()) << entered.message();
    std::ostringstream out;
    // Made here, so that its pings leave from the host's namespace.
    evloop::Loop control;
    ASSERT_TRUE(control.Start().ok());
    NewTxRunner built = NewTxRunnerImpl(log.logger(), ctx, std::make_shared<base::StopSignal>(), control, out,
                                        SchedulerTimes{std::chrono::seconds(12), std::chrono::seconds(3),
                                                       std::chrono::seconds(2)});
    ASSERT_TRUE(built.status.ok()) << built.status.message();
    built.runner->RunTx();
    std::this_thread::sleep_until(built.runner->PhasesEnd());  // the line runs its phases
    built.runner->GetRlt();
  });
  host.join();
  settings::Install(saved);

  // The controller logs the expected rate it works to every period.
  double lowest = 1e9;
  const std::regex expect("^expect \\[([0-9.]+)\\]Mb/s");
  std::smatch m;
  for (const std::string& msg : log.Messages("info")) {
    if (std::regex_search(msg, m, expect)) lowest = std::min(lowest, std::stod(m[1]));
  }
  EXPECT_LT(lowest, 19.0);
}

}  // namespace
}  // namespace tx
