/*
 * Runs the built speedtest program with its rx subcommand as a child process, so option checks,
 * the timed run, the output and the exit status are tested together. The tests write settings and
 * host files into a temporary directory and pass their paths in SPEEDTEST_SETTINGS and
 * SPEEDTEST_HOST_ROOT. A local collector takes the report where one is expected to arrive, and
 * local node processes serve the data where a download has to succeed. An accepted run lasts its
 * whole --duration, which sets how long these tests take.
 */
#include "rx/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing_util/ns_http_server.h"
#include "testing_util/program.h"
#include "testing_util/progress_rows.h"
#include "testing_util/running_program.h"
#include "testing_util/temp_dir.h"

namespace rx {
namespace {

using Env = std::map<std::string, std::string>;

// Every refusal of `speedtest rx` ends with status 1 and its message on
// standard error; the host's files are read below a fixture tree.
TEST(RxCommandTest, ValidationThroughTheProgram) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  testing_util::TempDir dir;
  dir.Write("etc/korvel/k8s_network.json", R"({"type": "host", "host_config": {"network_type": "Public", "nic": "lo"}})");
  // Enough bandwidth and duration to get past the two "must give" checks, so a case built on it
  // fails through the environment variable it adds.
  const std::vector<std::string> ok = {"--line_bw", "10Mb", "--duration", "1m"};
  // Each err is the start of the expected text; the "file not exist: " case stops before the path,
  // which differs from run to run. The cases also pin the order of checks: a bad --bw_percent is
  // reported although bandwidth and duration are missing too.
  const std::vector<Case> cases = {
      {ok, {{"ST_BW_PERCENT", "ten"}}, "ST_BW_PERCENT: invalid base-10 integer \"ten\"\n"},
      {{"--bw_percent", "-1"}, {}, "not support bw_percent(-1)\n"},
      {{"--ipproto", "v6"}, {}, "not support ip proto:v6\n"},
      {{"--networkV2Json", dir.path() + "/none.json"}, {}, "file not exist: "},
      {{"--duration", "1m"}, {}, "must give <bw>\n"},
      {{"--line_bw", "10Mb"}, {}, "must give <dur>\n"},
      {{"--line_bw", "10Mb"}, {{"ST_DURATION", "1q"}}, "'test_duration' invaild: unknown unit \"q\" in duration \"1q\"\n"},
      {{"--line_bw", "x", "--duration", "1m"}, {}, "'total_bw' invaild: bad format 1: x\n"},
      {{"--bs", "x", "--line_bw", "1Mb", "--duration", "1m"}, {}, "'size_per_wirte' invaild: bad format 1: x\n"},
      {ok, {{"ST_MINDIVMAX", "many"}}, "ST_MINDIVMAX: invalid number \"many\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testing_util::BinPath("speedtest"), "rx", "--quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // emplace leaves an existing key alone, so the variable a case sets survives the loop below.
    // With ST_BW_PERCENT set to "ten", the other ten names get the marker.
    Env env = c.env;
    for (const char* name : {"ST_TOTAL_BW", "ST_BIND_IP", "ST_BIND_NIC", "ST_STAT_NIC", "ST_DIRECT_V2", "ST_MODE",
                             "ST_BW_PERCENT", "ST_USE_NETWORK_FILE_BW", "ST_LINE_BANDWIDTH", "ST_DURATION",
                             "ST_MINDIVMAX"}) {
      env.emplace(name, "\x01unset");  // nothing from the caller's environment
    }
    // Nothing writes none.json into this directory, so the program is pointed at a settings file
    // that does not exist.
    env["SPEEDTEST_SETTINGS"] = dir.path() + "/none.json";
    env["SPEEDTEST_HOST_ROOT"] = dir.path();
    const auto run = testing_util::RunProgram(argv, env);
    EXPECT_EQ(run.exit_status, 1) << c.err;
    // Matching from the first character also requires that no log line or warning comes before the
    // message.
    EXPECT_TRUE(run.err.starts_with(c.err)) << "want " << c.err << "got " << run.err;
  }
}

// An IPv6 download test is refused attempt after attempt; the command still
// runs its full duration and then prints and reports an empty test.
TEST(RxCommandTest, Ipv6RunsItsDurationAndReportsNothing) {
  testing_util::TempDir dir;
  const testing_util::Collector collector("");
  const std::string settings = dir.Write("settings.json", "{\"report_url\": \"" + collector.Url() + "\"}");
  // Taken before the program starts, so the time measured includes its launch and cannot come out
  // shorter than the program's own 9 s.
  const auto start = std::chrono::steady_clock::now();
  // The command keeps its last second for collecting and reporting, so 9s gives the runner a
  // window of 8 s.
  const auto run = testing_util::RunProgram(
      {testing_util::BinPath("speedtest"), "rx", "--ipproto", "ipv6", "--line_bw", "10Mb", "--duration", "9s",
       "--bind_ip", "127.0.0.1"},
      {{"SPEEDTEST_SETTINGS", settings}, {"SPEEDTEST_HOST_ROOT", dir.path()}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));

  // The command returns success once its options are accepted and the runner has ended; the
  // refused attempts show up in the log, not in the status.
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "----TOTAL----Recv: bps=0.00Mb/s io=0.00MiB\n");
  EXPECT_NE(run.err.find("\"msg\":\"do speedTestRx failed\""), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\"Message\":\"rx not support ipv6\""), std::string::npos) << run.err;
  // Exactly one report is sent, and its body is the JSON value null.
  EXPECT_EQ(collector.Bodies(), std::vector<std::string>{"null"});
}

// The connections of a line share its read pacer: each gets its turn, on
// one event loop or several, and a healthy download logs no error, its end
// included. One connection per node of the list.
TEST(RxCommandTest, EveryConnectionGetsItsShareOfTheLine) {
  // Also the value of --count below, which gives one connection per node; change both together.
  constexpr size_t kNodes = 6;
  testing_util::TempDir dir;
  dir.Write("root/etc/mestra/miner_sn", "RX_SN_0001\n");
  // The host root is moved below the temporary directory, so this link is what lets reads of proc
  // under it reach the live kernel files.
  std::filesystem::create_directory_symlink("/proc", dir.path() + "/root/proc");
  std::vector<std::unique_ptr<testing_util::RunningProgram>> nodes;
  nlohmann::json list = nlohmann::json::array();
  for (size_t k = 0; k < kNodes; ++k) {
    // Port 0 lets the system pick a free port, so the six nodes can run side by side. The port
    // chosen is known only from the line the node prints.
    nodes.push_back(std::make_unique<testing_util::RunningProgram>(
        std::vector<std::string>{testing_util::BinPath("speedtest-node"), "--tcpsafe", "127.0.0.1:0", "--sn", "NODE"},
        Env{{"SPEEDTEST_SETTINGS", dir.path() + "/none.json"}}));
    const std::vector<std::string> listening = nodes.back()->WaitLines(1, std::chrono::seconds(10));
    ASSERT_EQ(listening.size(), 1u) << nodes.back()->Err();
    const std::string address = listening[0].substr(listening[0].rfind(' ') + 1);
    const size_t colon = address.rfind(':');
    list.push_back({{"ip", address.substr(0, colon)}, {"port", std::stoi(address.substr(colon + 1))}});
  }
  const std::string nodeFile = dir.Write("nodes.json", list.dump());
  const testing_util::Collector collector("");
  // Both passes use the same nodes and collector; settings.json is written anew with the other
  // event_loops value.
  for (const int loops : {1, 0}) {
    const std::string input = "event_loops " + std::to_string(loops);
    const nlohmann::json settings = {
        {"report_url", collector.Url()}, {"ping_host", "127.0.0.1"}, {"event_loops", loops}};
    // Split evenly, the 20Mb line leaves about 3.3Mb for each of the six connections.
    const auto run = testing_util::RunProgram(
        {testing_util::BinPath("speedtest"), "rx", "--json", "--mode", "rx_server", "--direct_v2", nodeFile,
         "--bind_ip", "127.0.0.1", "--count", "6", "--line_bw", "20Mb", "--duration", "10s"},
        {{"SPEEDTEST_SETTINGS", dir.Write("settings.json", settings.dump())},
         {"SPEEDTEST_HOST_ROOT", dir.path() + "/root"}});
    ASSERT_EQ(run.exit_status, 0) << "input: " << input << "\n" << run.err;
    for (const std::string& entry : testing_util::LogEntries(run.err)) {
      EXPECT_FALSE(entry.starts_with("error:")) << "input: " << input << ": " << entry;
    }
    testing_util::ExpectTurns(run.out, kNodes, input);
  }
}

// A fresh install has no dispatch service and no collector configured:
// before the test the run names what to set, and where; the dispatch
// service only in the server-node mode without a node list file.
TEST(RxCommandTest, FirstRunNamesTheEndpointsToConfigure) {
  testing_util::TempDir dir;
  // Names under .invalid are reserved and never resolve, so these runs cannot reach a real
  // service.
  const std::string fresh = dir.Write("fresh.json", R"({"dispatch_root": "https://dispatch.st.invalid",
                                                        "report_url": "http://report.st.invalid/r"})");
  // Label, key and option hint come from endpoints() in command.cpp; a change there has to be made
  // here as well.
  const std::string dispatchWarning = "warn: dispatch service not configured: \"dispatch_root\" is still "
                                      "https://dispatch.st.invalid; set it in " + fresh + " or use --direct_v2 FILE";
  const std::string reportWarning = "warn: report collector not configured: \"report_url\" is still "
                                    "http://report.st.invalid/r; set it in " + fresh + " or use --report_url URL";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> warnings;
  };
  // The node list file in the second case does not exist: the dispatch warning depends on whether
  // --direct_v2 was given, not on the file. Warnings are listed in the order endpoints() adds
  // them.
  const std::vector<Case> cases = {
      {{"--mode", "rx_server"}, {dispatchWarning, reportWarning}},
      {{"--mode", "rx_server", "--direct_v2", dir.path() + "/missing.json"}, {reportWarning}},
      {{"--mode", "remoteUrl"}, {reportWarning}},
  };
  // Each run lasts its whole (shortest) duration: the cases run at once.
  std::vector<std::future<testing_util::ProgramRun>> runs;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {testing_util::BinPath("speedtest"), "rx", "--line_bw", "10Mb", "--duration",
                                     "9s", "--bind_ip", "127.0.0.1"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // argv is captured by value because it ends with this loop pass, while the task still needs
    // it. std::launch::async starts the run at once; a deferred task would wait for get() and the
    // 9 s runs would add up.
    runs.push_back(std::async(std::launch::async, [&, argv] {
      return testing_util::RunProgram(argv, {{"SPEEDTEST_SETTINGS", fresh}, {"SPEEDTEST_HOST_ROOT", dir.path()}});
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string input;
    for (const std::string& option : c.options) input += " " + option;
    const auto run = runs[i].get();
    EXPECT_EQ(run.exit_status, 0) << "input: " << input << "\n" << run.err;
    const std::vector<std::string> logged = testing_util::LogEntries(run.err);
    EXPECT_EQ(testing_util::LogEntries(run.err, " not configured: "), c.warnings) << "input: " << input << "\n"
                                                                                   << run.err;
    // The first log entry must be the warning, which shows it comes before anything the runner
    // logs. The empty check keeps front() from being called on an empty vector.
    EXPECT_EQ(logged.empty() ? "" : logged.front(), c.warnings.front()) << "input: " << input;
  }
}

}  // namespace
}  // namespace rx
