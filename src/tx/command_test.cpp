#include "tx/command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "netutil/listener.h"
#include "testing_util/running_program.h"
#include "testing_util/program.h"
#include "testing_util/progress_rows.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace tx {
namespace {

using namespace std::chrono_literals;

constexpr char kReportPath[] = "/report";

// Every refusal of `speedtest tx` ends with status 1 and its message alone
// on standard error.
TEST(TxCommandTest, ValidationThroughTheProgram) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  testing_util::TempDir dir;
  const std::string bad_file = dir.Write("bad.json", "{");
  const std::vector<Case> cases = {
      {{"--mode", "3", "100Mb", "1m"}, "not support mode(3)\n"},
      {{"--ipproto", "ip4", "100Mb", "1m"}, "not support ip proto:ip4\n"},
      {{"--bw_percent", "200", "100Mb", "1m"}, "not support bwpercent(200)\n"},
      {{"100Mb"}, "must give <bw> and <dur>\n"},
      {{"abc", "1m"}, "'total_bw' invaild: bad format 1: abc\n"},
      {{"100Mb", "1y"}, "'test_duration' invaild: unknown unit \"y\" in duration \"1y\"\n"},
      {{"--bs", "1..2K", "100Mb", "1m"}, "'size_per_wirte' invaild: bad format 2: 1..2\n"},
      {{"--networkV2Json", bad_file, "100Mb", "1m"},
       "failed to parse package records json: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testing_util::BinPath("speedtest"), "tx"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = testing_util::RunProgram(argv, {{"SPEEDTEST_SETTINGS", dir.path() + "/none.json"},
                                                     {"SPEEDTEST_HOST_ROOT", dir.path()}});
    EXPECT_EQ(run.exit_status, 1) << c.err;
    EXPECT_TRUE(run.err.starts_with(c.err)) << "want " << c.err << "got " << run.err;
    EXPECT_EQ(run.out, "") << c.err;
  }
}

// The settings of a run whose pings, report and dispatch requests stay on
// loopback; `extra` adds or replaces keys.
std::string LoopbackSettings(testing_util::TempDir& dir, const fakedispatch::FakeDispatch& collector,
                             const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json settings = {{"report_url", collector.Root() + kReportPath}, {"ping_host", "127.0.0.1"}};
  settings.update(extra);
  return dir.Write("settings.json", settings.dump());
}

// The JSON result that ends standard output, after the progress lines.
nlohmann::json ResultOf(const std::string& out) {
  const size_t start = out.starts_with("{") ? 0 : out.find("\n{");
  if (start == std::string::npos) return nullptr;
  return nlohmann::json::parse(out.substr(start), nullptr, false);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A line that cannot start ends at once: its failure is printed, and the
// report, without any record, is null. Its nodes come from a node list file
// that is missing, or from a dispatch service that refuses connections.
TEST(TxCommandTest, LineThatCannotStartShowsItsFailure) {
  struct Case {
    std::vector<std::string> options;
    bool dispatch_refuses;
  };
  testing_util::TempDir dir;
  const fakedispatch::ClosedPort closed;
  const std::vector<Case> cases = {
      {{"--direct_v2", dir.path() + "/missing.json"}, false},
      {{}, true},
  };
  for (const auto& c : cases) {
    fakedispatch::FakeDispatch collector;
    collector.Script(kReportPath, {{200, ""}});
    nlohmann::json extra = nlohmann::json::object();
    if (c.dispatch_refuses) extra["node_detect_host"] = "http://" + closed.Address();
    std::vector<std::string> argv = {testing_util::BinPath("speedtest"), "tx", "--quiet", "--json"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"100Mb", "1m"});
    const auto start = std::chrono::steady_clock::now();
    const auto run = testing_util::RunProgram(
        argv, {{"SPEEDTEST_SETTINGS", LoopbackSettings(dir, collector, extra)}, {"SPEEDTEST_HOST_ROOT", dir.path()}});
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start), 30);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const nlohmann::json result = ResultOf(run.out);
    ASSERT_TRUE(result.is_object()) << run.out;
    EXPECT_EQ(result["Code"], 1) << run.out;
    EXPECT_EQ(result["Message"], "pull node fail,len(nodes) <= 0") << run.out;
    const auto posted = collector.Requests();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, "null");
  }
}

// A fresh install has no dispatch service and no collector configured: the
// run still ends as it must, but says first what to set, and where.
TEST(TxCommandTest, FirstRunNamesTheEndpointsToConfigure) {
  testing_util::TempDir dir;
  const fakedispatch::ClosedPort closed;
  const std::string closedUrl = "http://" + closed.Address();
  // As the build's defaults are: hosts under .invalid.
  const std::string fresh = dir.Write(
      "fresh.json", R"({"ping_host": "127.0.0.1", "node_detect_host": "node-detect.st.invalid",
                        "report_url": "http://report.st.invalid/r"})");
  const std::string configured = dir.Write(
      "configured.json", nlohmann::json{{"ping_host", "127.0.0.1"}, {"node_detect_host", closedUrl},
                                        {"report_url", closedUrl + kReportPath}}.dump());
  const std::string dispatchWarning = "warn: dispatch service not configured: \"node_detect_host\" is still "
                                      "node-detect.st.invalid; set it in " + fresh + " or use --direct_v2 FILE";
  const std::string reportWarning = "warn: report collector not configured: \"report_url\" is still "
                                    "http://report.st.invalid/r; set it in " + fresh + " or use --report_url URL";
  struct Case {
    std::string settings;
    std::vector<std::string> options;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {fresh, {}, {dispatchWarning, reportWarning}},
      {fresh, {"--direct_v2", dir.path() + "/missing.json"}, {reportWarning}},
      {fresh, {"--report_url", closedUrl + kReportPath}, {dispatchWarning}},
      {configured, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {testing_util::BinPath("speedtest"), "tx", "--json"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"10Mb", "8s"});
    const auto run =
        testing_util::RunProgram(argv, {{"SPEEDTEST_SETTINGS", c.settings}, {"SPEEDTEST_HOST_ROOT", dir.path()}});
    std::string input = c.settings;
    for (const std::string& option : c.options) input += " " + option;
    EXPECT_EQ(run.exit_status, 0) << "input: " << input << "\n" << run.err;
    EXPECT_EQ(ResultOf(run.out)["Code"], 1) << "input: " << input << "\n" << run.out;
    const std::vector<std::string> logged = testing_util::LogEntries(run.err);
    EXPECT_EQ(testing_util::LogEntries(run.err, " not configured: "), c.warnings) << "input: " << input << "\n"
                                                                                   << run.err;
    // Before the test: the run's first words.
    if (!c.warnings.empty()) {
      EXPECT_EQ(logged.empty() ? "" : logged.front(), c.warnings.front()) << "input: " << input;
    }
  }
}

// The node list naming `node`, a framed sink that has printed its
// listening line.
nlohmann::json NodesOf(testing_util::RunningProgram& node) {
  const std::vector<std::string> listening = node.WaitLines(1, 10s);
  EXPECT_EQ(listening.size(), 1u) << node.Err();
  if (listening.empty()) return nlohmann::json::array();
  std::istringstream words(listening[0]);
  std::string word, proto, address;
  words >> word >> proto >> address;
  const size_t colon = address.rfind(':');
  return {{{"sn", "node-1"}, {"ip", address.substr(0, colon)}, {"port", std::stoi(address.substr(colon + 1))}}};
}

// A host root under `dir` holding the device SN `sn` and the real interface
// counters; its path.
std::string HostWithSn(testing_util::TempDir& dir, const std::string& sn) {
  dir.Write("host/tmp/.efuse_sn", sn);
  dir.Write("host/proc/net/.keep", "");
  std::filesystem::create_symlink("/proc/net/dev", dir.path() + "/host/proc/net/dev");
  return dir.path() + "/host";
}

// A real server node on loopback with its node list, a host root holding
// the device SN `sn`, and a collector that takes the report.
struct LoopbackNode {
  explicit LoopbackNode(const std::string& sn)
      : node({testing_util::BinPath("speedtest-node"), "--tcp", "127.0.0.1:0"},
             {{"SPEEDTEST_SETTINGS", dir.path() + "/none.json"}}),
        nodeFile(dir.Write("nodes.json", NodesOf(node).dump())),
        host(HostWithSn(dir, sn)) {
    collector.Script(kReportPath, {{200, ""}});
  }

  testing_util::TempDir dir;
  testing_util::RunningProgram node;
  const std::string nodeFile;
  const std::string host;
  fakedispatch::FakeDispatch collector;
};

// One line against a real server node on loopback, from the options to the
// posted report.
TEST(TxCommandTest, UploadsToANodeAndReports) {
  LoopbackNode line("SNE2E");

  const auto start = std::chrono::steady_clock::now();
  const auto run = testing_util::RunProgram(
      {testing_util::BinPath("speedtest"), "tx", "--direct_v2", line.nodeFile, "--json", "20Mb", "10s"},
      {{"SPEEDTEST_SETTINGS", LoopbackSettings(line.dir, line.collector)}, {"SPEEDTEST_HOST_ROOT", line.host}});
  const double took = Seconds(std::chrono::steady_clock::now() - start);

  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_GE(took, 10);
  EXPECT_LT(took, 25);
  const std::regex sum(
      R"(SUM\(\): conned=2 bps=\d+\.\d\dMb/s iops=\d+\.\d\d/s nicSendBps=0\.00Mb/s nicRcevBps=0\.00Mb/s\n)");
  EXPECT_TRUE(std::regex_search(run.out, sum)) << run.out;
  const nlohmann::json result = ResultOf(run.out);
  ASSERT_TRUE(result.is_object()) << run.out;
  EXPECT_EQ(result["Code"], 0);
  EXPECT_EQ(result["Message"], "run normally");
  const double sendBitps = result["SendBitps"];
  EXPECT_GT(sendBitps, 0.5 * 20000000);
  EXPECT_LT(sendBitps, 1.1 * 20000000);
  EXPECT_GT(result["SendBitps95"].get<double>(), 0);
  EXPECT_GT(result["TotalSend"].get<int64_t>(), 0);  // pings to 127.0.0.1

  const auto posted = line.collector.Requests();
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_TRUE(posted[0].json.is_array() && posted[0].json.size() == 1) << posted[0].body;
  const nlohmann::ordered_json& record = posted[0].json[0];
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id",       "f",   "mode",   "ipp",     "res",      "sn",   "bnic",   "bip",
                                      "snic",     "abw", "abw_95", "abw_max", "abw_mdev", "nbw",  "nbw_95", "nbw_max",
                                      "nbw_mdev", "ebw", "ebwp",   "mlr",     "alr",      "mrtr", "artr",   "bas",
                                      "bar",      "bns", "bnr",    "st",      "et",       "tt",   "tcca",   "e"}));
  EXPECT_EQ(record["mode"], "tx");
  EXPECT_EQ(record["res"], 0);
  EXPECT_EQ(record["sn"], "SNE2E");
  EXPECT_EQ(record["ebw"], 20000000.0);
  EXPECT_EQ(record["abw"], result["SendBitps"]);
  EXPECT_EQ(record["bas"], result["SumSendByte"]);
  EXPECT_NEAR(record["et"].get<int64_t>() - record["st"].get<int64_t>(), 10, 1);
  EXPECT_EQ(nlohmann::json::parse(record["e"].get<std::string>())["abw_95"], record["abw_95"]);
}

// Where the node says nothing of what arrived, an upload shows what it
// showed before: its sent rate, without delivered figures. A TCP node never
// reports; a UDP peer that reads nothing stands for a node without reports.
TEST(TxCommandTest, WithoutReportsAnUploadShowsWhatItSent) {
  LoopbackNode line("SNSILENT");
  base::Result<std::unique_ptr<netutil::SocketConn>> silent = netutil::ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(silent.ok()) << silent.message();
  const std::string address = (*silent)->LocalAddr();
  const size_t colon = address.rfind(':');
  const std::string silentFile = line.dir.Write(
      "silent.json",
      nlohmann::json::array({{{"ip", address.substr(0, colon)}, {"port", std::stoi(address.substr(colon + 1))}}})
          .dump());
  struct Case {
    std::string name;
    std::string protocol;
    std::string nodes;
  };
  const std::vector<Case> cases = {{"tcp to a node", "0", line.nodeFile}, {"udp to a silent peer", "1", silentFile}};
  for (const Case& c : cases) {
    const auto run = testing_util::RunProgram(
        {testing_util::BinPath("speedtest"), "tx", "--protocol", c.protocol, "--direct_v2", c.nodes, "--json", "20Mb",
         "8s"},
        {{"SPEEDTEST_SETTINGS", LoopbackSettings(line.dir, line.collector)}, {"SPEEDTEST_HOST_ROOT", line.host}});
    ASSERT_EQ(run.exit_status, 0) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out.find("delivered"), std::string::npos) << c.name << "\n" << run.out;
    const nlohmann::json result = ResultOf(run.out);
    ASSERT_TRUE(result.is_object()) << c.name << "\n" << run.out;
    EXPECT_NEAR(result["SendBitps"].get<double>(), 20e6, 20e6 * 0.1) << c.name;
    for (const char* key : {"SumDeliveredByte", "DeliveredBitps", "DatagramLossRate"}) {
      EXPECT_FALSE(result.contains(key)) << c.name << ": " << key;
    }
    const auto posted = line.collector.Requests();
    ASSERT_FALSE(posted.empty()) << c.name;
    const std::string extra = posted.back().json[0]["e"];
    EXPECT_EQ(extra.find("dbw"), std::string::npos) << c.name << ": " << extra;
  }
}

// The connections of a line share its controller: each gets its turn, on
// one event loop or several, and a healthy test logs no error, its end
// included.
TEST(TxCommandTest, EveryConnectionGetsItsShareOfTheLine) {
  LoopbackNode line("SNTURNS");
  for (const int loops : {1, 0}) {
    const std::string input = "event_loops " + std::to_string(loops);
    const auto run = testing_util::RunProgram(
        {testing_util::BinPath("speedtest"), "tx", "--count", "6", "--direct_v2", line.nodeFile, "--json", "20Mb",
         "9s"},
        {{"SPEEDTEST_SETTINGS", LoopbackSettings(line.dir, line.collector, {{"event_loops", loops}})},
         {"SPEEDTEST_HOST_ROOT", line.host}});
    ASSERT_EQ(run.exit_status, 0) << "input: " << input << "\n" << run.err;
    for (const std::string& entry : testing_util::LogEntries(run.err)) {
      EXPECT_FALSE(entry.starts_with("error:")) << "input: " << input << ": " << entry;
    }
    testing_util::ExpectTurns(run.out, 6, input);
  }
}

// Once started, a line costs no thread of its own: an upload of six lines
// runs on as many threads as one of a single line.
TEST(TxCommandTest, ARunningLineCostsNoThread) {
  LoopbackNode node("SNTHREADS");
  const std::string settings = LoopbackSettings(node.dir, node.collector);
  std::map<size_t, std::unique_ptr<testing_util::RunningProgram>> runs;
  for (const size_t lines : {1, 6}) {
    nlohmann::json network = {{"type", "multi_line"}, {"multi_line", nlohmann::json::array()}};
    for (size_t i = 0; i < lines; ++i) network["multi_line"].push_back({{"nic", "lo"}, {"networkbw", 20}});
    const std::string file = node.dir.Write("network-" + std::to_string(lines) + ".json", network.dump());
    runs[lines] = std::make_unique<testing_util::RunningProgram>(
        std::vector<std::string>{testing_util::BinPath("speedtest"), "tx", "--networkV2Json", file, "--direct_v2",
                                 node.nodeFile, "20Mb", "9s"},
        std::map<std::string, std::string>{{"SPEEDTEST_SETTINGS", settings}, {"SPEEDTEST_HOST_ROOT", node.host}});
  }
  std::map<size_t, int> threads;
  for (const auto& [lines, run] : runs) {
    // Every line has printed its progress twice: all of them run.
    const std::regex sum(R"(SUM\(lo\): conned=2 )");
    ASSERT_TRUE(testing_util::WaitUntil([&, &lines = lines, &run = run] {
      const std::string out = run->Out();
      return static_cast<size_t>(std::distance(std::sregex_iterator(out.begin(), out.end(), sum),
                                               std::sregex_iterator())) >= 2 * lines;
    })) << "input: " << lines << " lines\n" << run->Out() << run->Err();
    threads[lines] = run->Threads();
  }
  EXPECT_EQ(threads[6], threads[1]);
  for (const auto& [lines, run] : runs) EXPECT_EQ(run->Wait(30s), 0) << "input: " << lines << " lines\n" << run->Err();
}

// Lines beyond the builders wait for one rather than each taking a thread:
// while a slow dispatch service holds every build, the process stays
// within twice its cores plus 8 threads.
TEST(TxCommandTest, ManyLinesAreBuiltByABoundedSetOfThreads) {
  const size_t lines = MostBuilders() + 4;
  LoopbackNode node("SNBUILDERS");
  node.collector.Script(fakedispatch::kTxPath, {{200, fakedispatch::TxAnswer(0, "", NodesOf(node.node)), 2s}});
  nlohmann::json network = {{"type", "multi_line"}, {"multi_line", nlohmann::json::array()}};
  for (size_t i = 0; i < lines; ++i) network["multi_line"].push_back({{"nic", "lo"}, {"networkbw", 20}});
  const nlohmann::json extra = {{"node_detect_host", node.collector.Root()}};
  testing_util::RunningProgram run(
      {testing_util::BinPath("speedtest"), "tx", "--networkV2Json", node.dir.Write("network.json", network.dump()),
       "20Mb", "9s"},
      {{"SPEEDTEST_SETTINGS", LoopbackSettings(node.dir, node.collector, extra)}, {"SPEEDTEST_HOST_ROOT", node.host}});

  const auto asked = [&] {
    const auto requests = node.collector.Requests();
    return std::ranges::count(requests, std::string(fakedispatch::kTxPath), &fakedispatch::Request::path);
  };
  ASSERT_TRUE(testing_util::WaitUntil([&] { return asked() >= static_cast<int64_t>(MostBuilders()); }))
      << run.Err();
  EXPECT_LE(run.Threads(), static_cast<int>(2 * std::thread::hardware_concurrency() + 8));
  EXPECT_EQ(run.Wait(30s), 0) << run.Err();
  EXPECT_EQ(asked(), static_cast<int64_t>(lines));
}

// The SN, the salts, the CDN key and the request's signature prove the
// device: a verbose run through the dispatch service logs none of them, and
// its report carries the SN alone.
TEST(TxCommandTest, VerboseRunLogsNoSecret) {
  constexpr char kSn[] = "SECRET_SN_4711";
  const nlohmann::json secrets = {{"sn_salt", "5a175a175a175a175a175a175a175a17"},
                                  {"dispatch_salt", "d15a1td15a"},
                                  {"cdn_key", "c0dec0dec0dec0dec0dec0dec0dec0de"}};
  testing_util::TempDir dir;
  testing_util::RunningProgram node({testing_util::BinPath("speedtest-node"), "--tcp", "127.0.0.1:0"},
                                    {{"SPEEDTEST_SETTINGS", dir.path() + "/none.json"}});
  fakedispatch::FakeDispatch dispatch;
  dispatch.Script(fakedispatch::kTxPath, {{200, fakedispatch::TxAnswer(0, "", NodesOf(node))}});
  dispatch.Script(kReportPath, {{200, ""}});
  const std::string host = HostWithSn(dir, kSn);
  nlohmann::json extra = secrets;
  extra["node_detect_host"] = dispatch.Root();

  const auto run = testing_util::RunProgram(
      {testing_util::BinPath("speedtest"), "tx", "--verbose", "--json", "20Mb", "9s"},
      {{"SPEEDTEST_SETTINGS", LoopbackSettings(dir, dispatch, extra)}, {"SPEEDTEST_HOST_ROOT", host}});

  EXPECT_EQ(run.exit_status, 0) << run.err;
  const auto requests = dispatch.Requests();
  ASSERT_EQ(requests.size(), 2u) << run.err;
  ASSERT_EQ(requests[0].path, fakedispatch::kTxPath);
  EXPECT_EQ(requests[0].json["sn"], kSn);
  EXPECT_EQ(ResultOf(run.out)["Code"], 0) << run.out;
  const std::string sign = requests[0].json["sign"];
  EXPECT_NE(run.err.find("pull tx with sn"), std::string::npos) << "the run logs at all: " << run.err;
  for (const std::string& secret : {std::string(kSn), sign, secrets["sn_salt"].get<std::string>(),
                                   secrets["dispatch_salt"].get<std::string>(), secrets["cdn_key"].get<std::string>()}) {
    EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " in the log:\n" << run.err;
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret << " in the output:\n" << run.out;
    EXPECT_EQ(requests[1].body.find(secret) != std::string::npos, secret == kSn) << secret << " in the report";
  }
}

}  // namespace
}  // namespace tx
