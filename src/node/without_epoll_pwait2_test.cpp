// The programs on hosts without epoll_pwait2: kernels before 5.11 lack it
// (ENOSYS), and container policies may refuse it (EPERM). Their loops then
// wait with epoll_wait; they must neither spin nor hang, and measure as
// well as with it.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/node_test_support.h"
#include "testing_util/lab_fixture.h"
#include "testing_util/ns_http_server.h"
#include "testing_util/refusal/refusal.h"

namespace node {
namespace {

using namespace std::chrono_literals;

constexpr char kRate[] = "20Mb";
constexpr double kBitsPerSecond = 20e6;
constexpr char kDuration[] = "9s";  // the shortest that both tests accept

class WithoutEpollPwait2Test : public NodeTest {
 protected:
  WithoutEpollPwait2Test() {
    // The upload test reads the device's SN here; both tests read the
    // interface counters.
    dir_.Write("host/tmp/.efuse_sn", kHostSn);
    dir_.Write("host/proc/net/.keep", "");
    std::filesystem::create_symlink("/proc/net/dev", dir_.path() + "/host/proc/net/dev");
  }
};

// Under each error, every program has the call refused: the node, serving
// an upload and a download test at once, and the commands of those tests.
// The two errors' runs go side by side.
TEST_F(WithoutEpollPwait2Test, EachProgramRunsItsTestToTheEnd) {
  const testing_util::Collector collector("");
  const std::string settings = dir_.Write(
      "client.json",
      nlohmann::json{{"sn_salt", kSalt}, {"ping_host", "127.0.0.1"}, {"report_url", collector.Url()}}.dump());
  struct Case {
    int error;
    std::unique_ptr<testing_util::RunningProgram> node;
    std::map<std::string, std::unique_ptr<testing_util::RunningProgram>> commands;  // by "tx" and "rx"
  };
  std::vector<Case> cases;
  for (const int error : {ENOSYS, EPERM}) {
    const std::vector<std::string> launcher = refusal::Launcher({"epoll_pwait2"}, error);
    std::map<std::string, std::string> listeners =
        StartNode({"--tcp", "127.0.0.1:0", "--tcpsafe", "127.0.0.1:0"}, launcher);
    Case c{error, std::move(node_), {}};
    // Both tests at once, each to the node's listener for it.
    for (const std::string command : {"tx", "rx"}) {
      const bool upload = command == "tx";
      const std::string port = PortOf(listeners[upload ? "tcp" : "tcpsafe"]);
      const std::string nodes =
          dir_.Write(command + "-nodes-" + std::to_string(error) + ".json",
                     nlohmann::json::array({{{"ip", "127.0.0.1"}, {"port", std::stoi(port)}}}).dump());
      std::vector<std::string> argv = launcher;
      argv.insert(argv.end(), {testing_util::BinPath("speedtest"), command, "--json", "--direct_v2", nodes});
      if (upload) {
        argv.insert(argv.end(), {kRate, kDuration});
      } else {
        argv.insert(argv.end(), {"--mode", "rx_server", "--bind_ip", "127.0.0.1", "--line_bw", kRate, "--duration",
                                 kDuration});
      }
      c.commands[command] = std::make_unique<testing_util::RunningProgram>(
          argv, std::map<std::string, std::string>{{"SPEEDTEST_SETTINGS", settings},
                                                   {"SPEEDTEST_HOST_ROOT", dir_.path() + "/host"}});
    }
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    const std::string input = std::string("input: ") + strerrorname_np(c.error);
    for (const auto& [command, program] : c.commands) {
      const testing_util::LabRun run = testing_util::Finish(*program, 40s);
      EXPECT_EQ(run.exit_status, 0) << input << ", " << command << "\n" << run.err.substr(0, 4000);
      if (run.results.size() != 1) {
        ADD_FAILURE() << input << ", " << command << ": no result\n" << run.out;
        continue;
      }
      const nlohmann::json& result = run.results[0];
      EXPECT_EQ(result["Code"], 0) << input << ", " << command << "\n" << result.dump();
      const double bps = result[command == "tx" ? "SendBitps" : "RecvBitps"];
      EXPECT_GT(bps, 0.5 * kBitsPerSecond) << input << ", " << command;
      EXPECT_LT(bps, 1.1 * kBitsPerSecond) << input << ", " << command;
    }
    EXPECT_EQ(c.node->Stop(SIGTERM, 10s), 0) << input << "\n" << c.node->Err().substr(0, 4000);
  }
  // Each run posted its report before it ended.
  EXPECT_EQ(collector.Bodies().size(), 4u);
}

}  // namespace
}  // namespace node
