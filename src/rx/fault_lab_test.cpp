#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "result/report.h"
#include "testing_util/lab_fixture.h"
#include "testing_util/program.h"
#include "testing_util/rogue_node.h"
#include "testing_util/wait.h"

namespace rx {
namespace {

using namespace std::chrono_literals;
using testing_util::ConnectFailures;
using testing_util::Lab;
using testing_util::LabRun;
using testing_util::LogLine;
using testing_util::LogLines;
using testing_util::RogueNode;
using testing_util::WaitUntil;
using Json = nlohmann::json;

constexpr auto kDuration = 12s;
// The command returns one duration after it starts; the runner has already
// printed and posted by then.
constexpr auto kMargin = 1s;

// Whether a progress block shows `nic` receiving at least 1 Mb/s.
bool Moving(const std::string& progress, const std::string& nic) {
  std::istringstream lines(progress);
  std::string line;
  std::string current;
  while (std::getline(lines, line)) {
    if (line.starts_with("--Curnic-- ")) current = line.substr(11);
    if (current == nic && std::regex_search(line, std::regex("^SUM: conned=[1-9][0-9]* bps=[1-9]"))) return true;
  }
  return false;
}

void ExpectOnTime(const LabRun& run, std::chrono::seconds duration,
                  std::chrono::seconds extra = 0s) {
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_GE(run.took, duration);
  EXPECT_LT(run.took, duration + kMargin + extra) << "ended late\n" << run.err;
}

// Download runs of `speedtest rx --json` in server-node mode over every line
// of the lab, each line at 100 Mb/s.
class RxFaultLabTest : public testing_util::LabFixture {
 protected:
  std::unique_ptr<testing_util::RunningProgram> StartRx(const std::vector<std::string>& options,
                                                        std::chrono::seconds duration = kDuration) {
    std::vector<std::string> args = {"rx",        "--json",   "--networkV2Json",
                                     network_,    "--mode",   "rx_server",
                                     "--line_bw", "100Mb",    "--duration",
                                     std::to_string(duration.count()) + "s"};
    args.insert(args.end(), options.begin(), options.end());
    return Start(args);
  }

  LabRun RunRx(const std::vector<std::string>& options, std::chrono::seconds duration = kDuration) {
    const auto rx = StartRx(options, duration);
    return Finish(*rx, duration + 30s);
  }

  // The line's result and report record carry what it received.
  void ExpectMeasured(const LabRun& run, const std::string& nic) {
    const Json line = run.Line(nic);
    ASSERT_TRUE(line.is_object()) << nic << "\n" << run.out;
    EXPECT_EQ(line["Code"], 0) << nic;
    EXPECT_GT(line["RecvBitps"].get<double>(), 0) << nic;
    const Json record = Record(nic);
    ASSERT_TRUE(record.is_object()) << nic;
    EXPECT_EQ(record["res"], 0) << nic;
    EXPECT_GT(record["bar"].get<int64_t>(), 0) << nic;
  }

  // The line's record in the last report; null when it has none.
  Json Record(const std::string& nic) const {
    const auto bodies = collector_->Bodies();
    if (bodies.empty()) return nullptr;
    for (const Json& record : Json::parse(bodies.back())) {
      if (record["bnic"] == nic) return record;
    }
    return nullptr;
  }
};

// The node passes the reachability check, then takes every connection of
// the test and never answers its handshake.
TEST_F(RxFaultLabTest, NodeSilentAfterTheCheckFailsOnlyItsLine) {
  Up({"30mbit", "30mbit"});
  const RogueNode silent(lab_->NodeNs(1), NodeAddr(), RogueNode::Fault::kSilent, /*honest=*/1);
  StartNode(2, "--tcpsafe");
  const LabRun run = RunRx({"--direct_v2", NodeList()});
  ExpectOnTime(run, kDuration);
  EXPECT_GT(silent.Accepted(), 1);
  const Json line1 = run.Line("line1");
  ASSERT_TRUE(line1.is_object()) << run.out;
  EXPECT_EQ(line1["Code"], 0);
  EXPECT_EQ(line1["RecvBitps"], 0.0);
  EXPECT_GT(ConnectFailures(line1), 0);
  const auto failed = LogLines(run.err, "warn", "connect remote=" + NodeAddr() + " failed: auth time out");
  EXPECT_FALSE(failed.empty()) << run.err;
  ExpectMeasured(run, "line2");
  EXPECT_TRUE(Record("line1").is_object());
}

// A line that reaches no node fails the whole plan, so every attempt fails
// and no line is measured; the run still ends on time and reports nothing.
TEST_F(RxFaultLabTest, NodeSilentFromTheStartFailsEveryAttempt) {
  Up({"30mbit", "30mbit"});
  const RogueNode silent(lab_->NodeNs(1), NodeAddr(), RogueNode::Fault::kSilent);
  StartNode(2, "--tcpsafe");
  const LabRun run = RunRx({"--direct_v2", NodeList()}, 9s);
  ExpectOnTime(run, 9s);
  EXPECT_TRUE(run.results.empty()) << run.out;
  const auto failed = LogLines(run.err, "error", "do speedTestRx failed");
  ASSERT_FALSE(failed.empty()) << run.err;
  EXPECT_EQ(failed[0].line["error"], "bind.Ip , bind.Nic line1 get reachNodes == 0");
  EXPECT_EQ(collector_->Bodies(), std::vector<std::string>{"null"});
}

// The node passes the reachability check, then answers every handshake
// with a frame header that declares 4 GiB.
TEST_F(RxFaultLabTest, GiantFrameHeaderIsRefused) {
  Up({"30mbit", "30mbit"});
  const RogueNode giant(lab_->NodeNs(1), NodeAddr(), RogueNode::Fault::kGiantFrame, /*honest=*/1);
  StartNode(2, "--tcpsafe");
  const LabRun run = RunRx({"--direct_v2", NodeList()});
  ExpectOnTime(run, kDuration);
  EXPECT_GT(giant.Accepted(), 1);
  const Json line1 = run.Line("line1");
  ASSERT_TRUE(line1.is_object()) << run.out;
  EXPECT_EQ(line1["RecvBitps"], 0.0);
  EXPECT_GT(ConnectFailures(line1), 0);
  const auto refused = LogLines(run.err, "warn", "connect remote=" + NodeAddr() + " failed: ");
  ASSERT_FALSE(refused.empty()) << run.err;
  EXPECT_NE(refused[0].msg.find("frame length 4294967295 exceeds the limit"), std::string::npos) << refused[0].msg;
  EXPECT_LT(run.max_rss_kb, 512 * 1024) << "the declared payload was allocated";
  ExpectMeasured(run, "line2");
}

TEST_F(RxFaultLabTest, DeviceDeletedMidDownloadEndsOnlyItsLine) {
  Up({"30mbit", "30mbit"});
  StartNode(1, "--tcpsafe");
  StartNode(2, "--tcpsafe");
  const auto rx = StartRx({"--direct_v2", NodeList()});
  ASSERT_TRUE(WaitUntil([&] { return Moving(rx->Out(), "line1"); }, kDuration)) << rx->Out();
  const auto deleted = testing_util::RunProgram({"ip", "-n", lab_->HostNs(), "link", "del", Lab::LineNic(1)});
  ASSERT_EQ(deleted.exit_status, 0) << deleted.err;
  const LabRun run = Finish(*rx, kDuration + 30s);
  ExpectOnTime(run, kDuration);
  // What line1 received before its device went is reported.
  ExpectMeasured(run, "line1");
  ExpectMeasured(run, "line2");
}

// Without a node list the plan asks the dispatch service; every attempt
// fails alike until the deadline, and nothing is measured or reported.
TEST_F(RxFaultLabTest, DispatchThatFailsEndsTheRunOnTime) {
  Up({"30mbit", "30mbit"});
  settings_["dispatch_root"] = DispatchRoot();
  struct Case {
    std::string name;
    std::function<std::shared_ptr<void>()> serve;
    std::string error;  // how the attempts' error begins
  };
  // The plan's requests go through no particular line: they reach the
  // stand-in behind line 1.
  const std::vector<Case> cases = {
      {"500", [this] { return DispatchAnswering(1, 500, "{}"); }, "http code 500: "},
      {"garbage", [this] { return DispatchAnswering(1, 200, "<html>"); }, "marshal resp failed: "},
      {"nothing", [this] { return DispatchSilent(1); }, "send request failed: "},
  };
  constexpr auto duration = 9s;  // the shortest download test
  for (const Case& c : cases) {
    const std::shared_ptr<void> dispatch = c.serve();
    const LabRun run = RunRx({}, duration);
    ExpectOnTime(run, duration);
    EXPECT_TRUE(run.results.empty()) << "input: " << c.name << "\n" << run.out;
    const auto failed = LogLines(run.err, "error", "do speedTestRx failed");
    ASSERT_FALSE(failed.empty()) << "input: " << c.name << "\n" << run.err;
    for (const LogLine& l : failed) {
      EXPECT_TRUE(l.line["error"].get<std::string>().starts_with(c.error)) << "input: " << c.name << ": " << l.line;
    }
    EXPECT_EQ(collector_->Bodies().back(), "null") << "input: " << c.name;
  }
}

// The download runner posts its report at the end of its window; a collector
// that never answers is given up after the report time-out.
TEST_F(RxFaultLabTest, CollectorThatNeverAnswersIsGivenUp) {
  Up({"30mbit"});
  StartNode(1, "--tcpsafe");
  const RogueNode silent(lab_->HostNs(), "127.0.0.1:0", RogueNode::Fault::kSilent);
  settings_["report_url"] = "http://" + silent.Addr() + "/report";
  constexpr auto duration = 10s;
  const LabRun run = RunRx({"--direct_v2", NodeList()}, duration);
  ExpectOnTime(run, duration, std::chrono::ceil<std::chrono::seconds>(result::kReportTimeout));
  EXPECT_EQ(silent.Accepted(), 1);
  EXPECT_EQ(run.Line("line1")["Code"], 0) << run.out;
  EXPECT_FALSE(LogLines(run.err, "error", "post speedtest res error: ").empty()) << run.err;
}

}  // namespace
}  // namespace rx
