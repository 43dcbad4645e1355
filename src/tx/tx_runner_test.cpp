/*
 * Takes NewTxRunnerImpl through whole builds, with the node list written to a temporary file. One
 * test breaks one input at a time and checks that there is no runner, that the code is the
 * expected one and that the message agrees with the returned status. The other builds, starts and
 * collects a run, with node counts on either side of the limit for too few nodes. Runners need a
 * running control loop, which SetUp starts first.
 */
#include "tx/tx_runner.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <streambuf>

#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "protocols/tcp/tcp_protocol.h"
#include "settings/settings.h"
#include "speedtest/test_support.h"
#include "testing_util/fake_host.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace tx {
namespace {

using namespace std::chrono_literals;

std::string NodeList(const std::vector<std::string>& addresses) {
  nlohmann::json nodes = nlohmann::json::array();
  for (const std::string& a : addresses) {
    const size_t colon = a.rfind(':');
    nodes.push_back({{"sn", "node"}, {"ip", a.substr(0, colon)}, {"port", std::stoi(a.substr(colon + 1))}});
  }
  return nodes.dump();
}

// Runners whose pings stay on loopback and whose nodes come from a file.
class TxRunnerTest : public ::testing::Test {
 protected:
  TxRunnerTest() {
    settings::Settings s = settings::Current();
    s.ping_host = "127.0.0.1";
    settings::Install(s);
  }

  void SetUp() override { ASSERT_TRUE(control_.Start().ok()); }

  // Settings that build successfully when the listed nodes can be reached, so a case has to change
  // just the one thing it is about. The 10 s duration is above the 8 s minimum.
  TxCtxImpl Ctx(const std::string& nodeList) {
    TxCtxImpl ctx;
    ctx.Bandwidth = units::Size(100000000);
    ctx.SizePerReadByte = units::Size(256000);
    ctx.Duration = 10s;
    ctx.MaxDropRate = 0.05;
    ctx.Quiet = true;
    ctx.FileServerV2 = dir_.Write("nodes.json", nodeList);
    return ctx;
  }

  testing_util::TempDir dir_;
  evloop::Loop control_;
};

TEST_F(TxRunnerTest, BuildFailuresCarryTheirCodes) {
  speedtest::SinkNode node;
  fakedispatch::ClosedPort closed;
  const std::string reachable = NodeList({node.address()});
  struct Case {
    std::string name;
    std::string nodeList;
    std::function<void(TxCtxImpl&)> change;
    bool noNetDev;
    int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"negative count", reachable, [](TxCtxImpl& c) { c.Count = -1; }, false, 1, "pull node fail,userCount(-1) < 0"},
      {"node file missing", "", [](TxCtxImpl& c) { c.FileServerV2 += ".missing"; }, false, 1,
       "pull node fail,len(nodes) <= 0"},
      {"bad bind address", reachable, [](TxCtxImpl& c) { c.BindIp = "not-an-ip"; }, false, 1,
       "pull node fail,invalid ip addr: not-an-ip"},
      {"no reachable node", NodeList({closed.Address()}), [](TxCtxImpl&) {}, false, 5,
       "pull node count 0,len(nodes) <= 0"},
      {"no rate to aim at", reachable,
       [](TxCtxImpl& c) {
         // The count is given, so none has to be worked out from a rate of zero and the build gets
         // as far as the controller, which refuses that rate.
         c.Bandwidth = units::Size(0);
         c.Count = 1;
       },
       false, 3, "create controllerFail,ExpectRate [0.000000] <= 0"},
      {"no interface counters", reachable, [](TxCtxImpl&) {}, true, 7, "get nic flow fail,"},
      {"test too short", reachable, [](TxCtxImpl& c) { c.Duration = 5s; }, false, 8,
       "create client fail,create speedtest failed: invaild spec: duration < 8s"},
  };
  for (const Case& c : cases) {
    TxCtxImpl ctx = Ctx(c.nodeList);
    c.change(ctx);
    std::optional<testing_util::FakeHost> host;
    // A fake host to which no /proc/net/dev has been written, so the interface counters can't be
    // read. It lasts for this case alone.
    if (c.noNetDev) host.emplace();
    const NewTxRunner built = NewTxRunnerImpl(common::Logger(), ctx, std::make_shared<base::StopSignal>(), control_);
    EXPECT_EQ(built.runner, nullptr) << "input: " << c.name;
    EXPECT_EQ(built.rlt.Code, c.code) << "input: " << c.name;
    EXPECT_TRUE(built.rlt.Message.starts_with(c.message)) << "input: " << c.name << ": " << built.rlt.Message;
    // The label up to its comma, followed by the status text, must be the whole message: "pull
    // node fail," and "userCount(-1) < 0", for example.
    EXPECT_EQ(c.message.substr(0, c.message.find(',') + 1) + built.status.message(), built.rlt.Message)
        << "input: " << c.name;
  }
}

// Too few nodes for the connections still run, and say so in the result.
TEST_F(TxRunnerTest, ChooseNotEnoughBelowATenthOfTheConnections) {
  struct Case {
    size_t nodes;
    int64_t code;
  };
  for (const Case& c : std::vector<Case>{{4, 4}, {5, 0}}) {
    // Keeps the nodes listening until the run has been collected.
    std::vector<std::unique_ptr<speedtest::SinkNode>> sinks;
    std::vector<std::string> addresses;
    for (size_t i = 0; i < c.nodes; ++i) {
      sinks.push_back(std::make_unique<speedtest::SinkNode>());
      addresses.push_back(sinks.back()->address());
    }
    TxCtxImpl ctx = Ctx(NodeList(addresses));
    // 51 / 10 is 5 in whole numbers, so 4 nodes set the flag while 5 do not, although 5 is less
    // than an exact tenth, 5.1.
    ctx.Count = 51;
    NewTxRunner built = NewTxRunnerImpl(common::Logger(), ctx, std::make_shared<base::StopSignal>(), control_);
    ASSERT_NE(built.runner, nullptr) << "input: " << c.nodes << " nodes: " << built.status.message();
    built.runner->RunTx();
    const auto [rlt, status] = built.runner->GetRlt();
    EXPECT_EQ(rlt.Code, c.code) << "input: " << c.nodes << " nodes";
    EXPECT_EQ(rlt.Message, c.code == 4 ? "choose not enough" : "run normally") << "input: " << c.nodes << " nodes";
  }
}

}  // namespace
}  // namespace tx
