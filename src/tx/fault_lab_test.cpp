/*
 * Runs the upload command in a lab of shaped lines and breaks one thing per test: a node, the
 * dispatch service, the report endpoint, the ping program or the settings file. Each test calls Up
 * first, then starts its nodes or faulty servers, and only then the program, which is handed their
 * addresses. Finish turns the running program into a LabRun, whose output, log, exit status and
 * times the checks read. What reached the report endpoint is read separately, from the collector's
 * bodies.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "result/report.h"
#include "testing_util/lab_fixture.h"
#include "testing_util/rogue_node.h"
#include "testing_util/wait.h"

namespace tx {
namespace {

using namespace std::chrono_literals;
using testing_util::ConnectFailures;
using testing_util::Lab;
using testing_util::LabRun;
using testing_util::RogueNode;
using testing_util::WaitUntil;
using Json = nlohmann::json;

// Default length of a run; ExpectOnTime then wants it over in less than 12 + 3 = 15 s.
constexpr auto kDuration = 12s;
// Past its deadline a run only prints and posts its report.
constexpr auto kMargin = 3s;

bool Logged(const std::string& err, const std::string& level, const std::string& prefix) {
  return !testing_util::LogLines(err, level, prefix).empty();
}

// Whether a progress line shows `nic` with connected clients sending at
// least 1 Mb/s.
bool Moving(const std::string& progress, const std::string& nic) {
  // The first digit after bps= must not be 0, which sets the 1 Mb/s floor: "conned=2 bps=14.8"
  // matches, "conned=2 bps=0.7" and "conned=0 bps=14.8" do not. The name goes into the pattern
  // unescaped, so it must hold no regex characters.
  return std::regex_search(progress, std::regex("SUM\\(" + nic + "\\): conned=[1-9][0-9]* bps=[1-9]"));
}

// `extra` is for runs that must also wait for something after their deadline, such as a report
// time-out.
void ExpectOnTime(const LabRun& run, std::chrono::seconds duration,
                  std::chrono::seconds extra = 0s) {
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_LT(run.took, duration + kMargin + extra) << "ended late\n" << run.err;
}

// Upload runs of `speedtest tx --json` over every line of the lab.
class TxFaultLabTest : public testing_util::LabFixture {
 protected:
  // Returns while the program is still running, so a test can break something mid-run; the caller
  // passes the result to Finish.
  std::unique_ptr<testing_util::RunningProgram> StartTx(const std::vector<std::string>& options,
                                                        std::chrono::seconds duration = kDuration,
                                                        const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {"tx", "--json", "--networkV2Json", network_};
    args.insert(args.end(), options.begin(), options.end());
    // The rate and the duration are positional and come after the options; 12s is passed as "12s".
    args.insert(args.end(), {"100Mb", std::to_string(duration.count()) + "s"});
    return Start(args, env);
  }

  LabRun RunTx(const std::vector<std::string>& options, std::chrono::seconds duration = kDuration,
            const std::map<std::string, std::string>& env = {}) {
    const auto tx = StartTx(options, duration, env);
    // The limit is much wider than the one ExpectOnTime sets, 42 s against 15 s for a 12 s run, so
    // a run that is merely late can still end and be judged with its log.
    return Finish(*tx, duration + 30s);
  }

  // The line ran and moved data; it is in the last report with code 0.
  void ExpectMeasured(const LabRun& run, const std::string& nic) {
    const Json line = run.Line(nic);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next check.
    ASSERT_TRUE(line.is_object()) << nic << "\n" << run.out;
    EXPECT_EQ(line["Code"], 0) << nic;
    EXPECT_GT(line["SendBitps"].get<double>(), 0) << nic;
    const auto bodies = collector_->Bodies();
    ASSERT_FALSE(bodies.empty());
    const Json report = Json::parse(bodies.back());
    // A report of "null" has no elements, so the search ends at end() and the ASSERT below fails
    // instead of a record being read.
    const auto record = std::find_if(report.begin(), report.end(), [&](const Json& r) { return r["bnic"] == nic; });
    ASSERT_NE(record, report.end()) << bodies.back();
    EXPECT_EQ((*record)["res"], 0) << nic;
    EXPECT_GT((*record)["bas"].get<int64_t>(), 0) << nic;
  }
};

TEST_F(TxFaultLabTest, NodeKilledAndRestartedMidTestIsReconnected) {
  Up({"30mbit", "30mbit"});
  StartNode(1, "--tcp");
  StartNode(2, "--tcp");
  constexpr auto duration = 16s;
  const auto tx = StartTx({"--direct_v2", NodeList()}, duration);
  ASSERT_TRUE(WaitUntil([&] { return Moving(tx->Out(), "line1"); }, duration)) << tx->Out();
  KillNode(1);
  // Restarting only after a refused reconnect is logged makes sure there is a failure for the
  // count below to find.
  ASSERT_TRUE(WaitUntil([&] { return Logged(tx->Err(), "warn", "connect remote=" + NodeAddr() + " failed"); },
                        duration))
      << tx->Err();
  StartNode(1, "--tcp");
  // Marks where the output stood at the restart, so that progress printed before the kill cannot
  // pass for recovery.
  const size_t restarted = tx->Out().size();
  const LabRun run = Finish(*tx, duration + 30s);

  ExpectOnTime(run, duration);
  ExpectMeasured(run, "line1");
  ExpectMeasured(run, "line2");
  EXPECT_GT(ConnectFailures(run.Line("line1")), 0);
  EXPECT_EQ(ConnectFailures(run.Line("line2")), 0);
  EXPECT_TRUE(Moving(run.out.substr(restarted), "line1")) << "line1 moves again after the restart\n" << run.out;
}

TEST_F(TxFaultLabTest, NodeThatNeverReadsHoldsNoLinePastTheEnd) {
  Up({"30mbit", "30mbit"});
  const RogueNode silent(lab_->NodeNs(1), NodeAddr(), RogueNode::Fault::kSilent);
  StartNode(2, "--tcp");
  const LabRun run = RunTx({"--direct_v2", NodeList()});
  ExpectOnTime(run, kDuration);
  // Shows that the program did connect to the silent node; otherwise the timing would prove
  // nothing.
  EXPECT_GT(silent.Accepted(), 0);
  const Json line1 = run.Line("line1");
  ASSERT_TRUE(line1.is_object()) << run.out;
  EXPECT_EQ(line1["Code"], 0);
  ExpectMeasured(run, "line2");
  ASSERT_EQ(collector_->Bodies().size(), 1u);
  // One report with two records: the stalled line is reported along with the healthy one.
  EXPECT_EQ(Json::parse(collector_->Bodies()[0]).size(), 2u);
}

// Without a node list the lines ask the dispatch service, each through its
// own device; every line fails alike and stops by its deadline.
TEST_F(TxFaultLabTest, DispatchThatFailsEndsEveryLineOnTime) {
  Up({"30mbit", "30mbit"});
  settings_["node_detect_host"] = DispatchRoot();
  struct Case {
    std::string name;
    // The void pointer lets the table hold whatever server a helper makes; the shared_ptr still
    // destroys it as its real type.
    std::function<std::shared_ptr<void>(int line)> serve;
  };
  const std::vector<Case> cases = {
      {"500", [this](int line) { return DispatchAnswering(line, 500, "{}"); }},
      {"garbage", [this](int line) { return DispatchAnswering(line, 200, "<html>"); }},
      {"nothing", [this](int line) { return DispatchSilent(line); }},
  };
  constexpr auto duration = 8s;
  for (const Case& c : cases) {
    // Both servers live for one pass of the loop, so they outlast the run and are gone before the
    // next case sets up its own.
    const std::shared_ptr<void> line1 = c.serve(1);
    const std::shared_ptr<void> line2 = c.serve(2);
    const LabRun run = RunTx({}, duration);
    ExpectOnTime(run, duration);
    ASSERT_EQ(run.results.size(), 2u) << "input: " << c.name << "\n" << run.out;
    for (const Json& r : run.results) {
      EXPECT_EQ(r["Code"], 1) << "input: " << c.name;
      EXPECT_EQ(r["Message"], "pull node fail,len(nodes) <= 0") << "input: " << c.name;
    }
    EXPECT_TRUE(Logged(run.err, "info", "sending request fail: ")) << "input: " << c.name << "\n" << run.err;
    EXPECT_EQ(collector_->Bodies().back(), "null") << "input: " << c.name;
  }
}

// A line whose report cannot be delivered still ends the run on time with
// status 0; a collector that never answers is given up after the report
// time-out.
TEST_F(TxFaultLabTest, ReportEndpointFaultsAreLoggedAndTheRunEndsOnTime) {
  Up({"30mbit"});
  StartNode(1, "--tcp");
  const testing_util::NsHttpServer refusing(lab_->HostNs(), "127.0.0.1", [](httplib::Server& s) {
    s.Post("/report", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  });
  // Port 0 lets the system pick a free port, which Addr() then supplies for the URL.
  const RogueNode silent(lab_->HostNs(), "127.0.0.1:0", RogueNode::Fault::kSilent);
  struct Case {
    std::string url;
    std::string error;
    // Time allowed beyond the usual margin. Only the silent collector needs it, and its time-out
    // is rounded up to whole seconds.
    std::chrono::seconds extra;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/report", "post speedtest res error: ", 0s},
      {refusing.Url("/report"), "unexpected response code: 500", 0s},
      {"http://" + silent.Addr() + "/report", "post speedtest res error: ",
       std::chrono::ceil<std::chrono::seconds>(result::kReportTimeout)},
  };
  constexpr auto duration = 8s;  // the shortest test a line runs
  for (const Case& c : cases) {
    settings_["report_url"] = c.url;
    const LabRun run = RunTx({"--direct_v2", NodeList()}, duration);
    ExpectOnTime(run, duration, c.extra);
    EXPECT_EQ(run.Line("line1")["Code"], 0) << "input: " << c.url << "\n" << run.out;
    EXPECT_TRUE(Logged(run.err, "error", c.error)) << "input: " << c.url << "\n" << run.err;
  }
  // Only the last case uses this server, so one connection means the report was posted once and
  // not retried.
  EXPECT_EQ(silent.Accepted(), 1);
}

// The loss prober cannot run: no loss is reported, the lines are measured,
// and the prober does not spin looking for ping.
TEST_F(TxFaultLabTest, MissingPingLeavesTheLossEmpty) {
  Up({"30mbit", "30mbit"});
  StartNode(1, "--tcp");
  StartNode(2, "--tcp");
  // Everything the tool runs but ping.
  const std::string bin = dir_.path() + "/bin";
  // This directory becomes the program's whole PATH, so a tool not linked here cannot be found by
  // name.
  std::filesystem::create_directory(bin);
  for (const std::string program : {"sh", "cat", "sysctl"}) {
    for (const std::string dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      if (!std::filesystem::exists(dir + "/" + program)) continue;
      std::filesystem::create_symlink(dir + "/" + program, bin + "/" + program);
      // Where /bin is itself a link to /usr/bin a program exists in both, and creating the same
      // link twice would throw.
      break;
    }
  }
  const LabRun run = RunTx({"--direct_v2", NodeList()}, kDuration, {{"PATH", bin}});
  ExpectOnTime(run, kDuration);
  for (const std::string nic : {"line1", "line2"}) {
    ExpectMeasured(run, nic);
    EXPECT_EQ(run.Line(nic)["TotalSend"], 0) << nic;
    EXPECT_EQ(run.Line(nic)["DropRate"], 0.0) << nic;
  }
  // A quarter of the run is 3 s of processor time; a loop retrying without pause would use far
  // more.
  EXPECT_LT(run.cpu, kDuration / 4) << "the prober spins";
}

TEST_F(TxFaultLabTest, InvalidSettingsFileEndsTheProgramBeforeAnyTest) {
  Up({"30mbit"});
  StartNode(1, "--tcp");
  struct Case {
    std::string content;
    std::string error;
  };
  // In order: truncated JSON, a misspelled key, a value of the wrong type, and a top level that is
  // not an object.
  const std::vector<Case> cases = {
      {"{\"ping_host\": ", "is not valid JSON"},
      {"{\"ping_hots\": \"198.19.255.1\"}", "settings: unknown key \"ping_hots\""},
      {"{\"report_url\": 5}", "settings: \"report_url\" must be a text"},
      {"[]", "settings: the file must hold one JSON object"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"tx", "--networkV2Json", network_, "--direct_v2", NodeList(), "100Mb", "12s"},
      {"rx", "--networkV2Json", network_, "--direct_v2", NodeList(), "--mode", "rx_server", "--line_bw", "100Mb",
       "--duration", "12s"},
  };
  for (const Case& c : cases) {
    const std::string file = dir_.Write("bad_settings.json", c.content);
    for (const auto& command : commands) {
      const auto program = Start(command, {{"SPEEDTEST_SETTINGS", file}});
      const LabRun run = Finish(*program, 30s);
      EXPECT_EQ(run.exit_status, 1) << "input: " << c.content << " " << command[0];
      EXPECT_NE(run.err.find(c.error), std::string::npos) << "input: " << c.content << " " << command[0] << "\n"
                                                          << run.err;
      EXPECT_EQ(run.out, "") << "input: " << c.content << " " << command[0];
      // Far below the 12 s asked for, so no test can have run before the exit.
      EXPECT_LT(run.took, 5s) << "input: " << c.content << " " << command[0];
    }
  }
  // Checked once for all eight runs, four files by two commands: none of them posted a report.
  EXPECT_TRUE(collector_->Bodies().empty());
}

}  // namespace
}  // namespace tx
