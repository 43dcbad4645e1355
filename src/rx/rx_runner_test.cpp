#include "rx/rx_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "rx/watch_test_support.h"
#include "settings/settings.h"
#include "testing_util/rogue_node.h"
#include "testing_util/temp_dir.h"

namespace rx {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runners over loopback lines, with download nodes in this process, a
// stand-in dispatch service and no URL to download from.
class RxRunnerTest : public WatchTest {
 protected:
  RxRunnerTest() {
    settings::Settings s = dispatch_.Settings();
    s.download_urls.clear();
    settings::Install(s);
  }
  ~RxRunnerTest() override { settings::Install(settings::Defaults()); }

  // A one-line context from 127.0.0.1, counted on "lo", whose window ends
  // after `window` (testers refuse to plan for less than 8 s).
  RxCtx Ctx(Mode mode, std::chrono::nanoseconds window) {
    RxCtx ctx;
    ctx.Deadline = std::chrono::steady_clock::now() + window;
    ctx.stopCh = stop_;
    ctx.Binds = {{.Nic = "", .Ip = "127.0.0.1", .StatNic = "lo"}};
    ctx.Bandwidth = units::Size(8000000);
    ctx.SizePerReadByte = kTestBlock;
    ctx.Duration = 10s;
    ctx.WaveCtx = {.Enable = true, .MinDivMax = 1, .Hiptime = 9};
    ctx.Mode = mode;
    return ctx;
  }

  std::string NodeList(const std::vector<const DownloadNode*>& nodes) {
    Json list = Json::array();
    for (const DownloadNode* n : nodes) list.push_back({{"ip", n->node().IP}, {"port", n->node().Port}});
    return dir_.Write("nodes.json", list.dump());
  }

  // A node list file of its own holding the node at "127.0.0.1:<port>".
  std::string NodeListOf(const std::string& name, const std::string& address) {
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    return dir_.Write(name + ".json", Json::array({{{"ip", "127.0.0.1"}, {"port", port}}}).dump());
  }

  fakedispatch::FakeDispatch dispatch_;
  testing_util::TempDir dir_;
};

TEST_F(RxRunnerTest, FailedAttemptsAreLoggedWithTheirCode) {
  struct Case {
    std::string name;
    Mode mode;
    std::string ipp;
    std::string nodeFile;
    int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ipv6", Mode::kRxServer, "ipv6", "", 9, "rx not support ipv6"},
      {"no url", Mode::kRemoteUrl, "", "", 10, "rx get no url"},
      {"no node file", Mode::kRxServer, "", dir_.path() + "/none.json", 1, "pull node fail,open "},
  };
  for (const Case& c : cases) {
    testing_util::CapturedLog log;
    RxCtx ctx = Ctx(c.mode, 1s);
    ctx.stopCh = std::make_shared<base::StopSignal>();
    ctx.IpP = netutil::IpProto(c.ipp);
    ctx.FileServerV2 = c.nodeFile;
    std::ostringstream out;
    const RxOutcome got = NewRxRunnerImpl(log.logger(), ctx, out)->RunRx();

    EXPECT_TRUE(got.status.ok()) << "input: " << c.name;
    EXPECT_TRUE(got.rlts.empty()) << "input: " << c.name;
    EXPECT_EQ(out.str(), "----TOTAL----Recv: bps=0.00Mb/s io=0.00MiB\n") << "input: " << c.name;
    const std::vector<Json> failed = log.Lines("do speedTestRx failed");
    ASSERT_FALSE(failed.empty()) << "input: " << c.name;
    const Json& msg = failed[0]["msg"];
    ASSERT_EQ(msg.size(), 1u) << "input: " << c.name;
    EXPECT_EQ(msg[0]["Code"], c.code) << "input: " << c.name;
    EXPECT_TRUE(msg[0]["Message"].get<std::string>().starts_with(c.message)) << "input: " << c.name << ": " << msg;
    if (c.code != 1) {
      EXPECT_EQ(msg[0]["Message"], c.message) << "input: " << c.name;
    }
  }
}

TEST_F(RxRunnerTest, ServerNodeLineIsPrintedAndCollected) {
  const DownloadNode node(units::Size(4000000));
  RxCtx ctx = Ctx(Mode::kRxServer, 4s);
  ctx.FileServerV2 = NodeList({&node});
  std::ostringstream out;
  const RxOutcome got = NewRxRunnerImpl(log_.logger(), ctx, out)->RunRx();

  ASSERT_TRUE(got.status.ok()) << got.status.message();
  ASSERT_EQ(got.rlts.size(), 1u);
  const result::Result& r = got.rlts[0];
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Nic, "lo");
  EXPECT_GT(r.SumRecvByte, 0);
  EXPECT_GT(r.RecvBitps, 0);
  EXPECT_GT(r.RecvBitpsMax, 0) << "the progress task fills the records";
  const std::string text = out.str();
  EXPECT_TRUE(std::regex_search(text, std::regex("--Curnic-- lo\n *[0-9]+: conned=true bps=[0-9.]+Mb/s iops=[0-9.]+/s "
                                                 "wait=[0-9.]+ms io=[0-9.]+MiB\\([0-9]+\\)\nSUM: conned=1 bps=")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\n----TOTAL----Recv: bps=[1-9][0-9.]*Mb/s io=[0-9.]+MiB\n$")))
      << text;
}

TEST_F(RxRunnerTest, QuietPrintsNothing) {
  const DownloadNode node(units::Size(4000000));
  RxCtx ctx = Ctx(Mode::kRxServer, 3s);
  ctx.FileServerV2 = NodeList({&node});
  ctx.Quiet = true;
  std::ostringstream out;
  const RxOutcome got = NewRxRunnerImpl(log_.logger(), ctx, out)->RunRx();
  ASSERT_EQ(got.rlts.size(), 1u);
  EXPECT_GT(got.rlts[0].SumRecvByte, 0);
  EXPECT_EQ(out.str(), "");
}

// An attempt that fails after it made a line's tester leaves nothing
// behind: the testers of the attempt that runs are the only ones to report,
// one per line, and they report once they have stopped.
TEST_F(RxRunnerTest, AFailedAttemptLeavesNoTesterBehind) {
  const DownloadNode node;
  const testing_util::RogueNode silent("", "127.0.0.1:0", testing_util::RogueNode::Fault::kSilent);
  apitypes::dispatch::NodeInSTResp silentNode;
  silentNode.IP = "127.0.0.1";
  silentNode.Port = std::stoi(silent.Addr().substr(silent.Addr().rfind(':') + 1));
  // The first attempt's second answer gives its line a node limited below
  // one block a second, so that line's tester cannot be made, and a node
  // whose check waits out the handshake's watchdog, so that line's plan
  // comes after the other line's tester was made. Later answers are sound.
  const std::string sound = fakedispatch::RxAnswer(0, "", {node.node()});
  const std::string useless = fakedispatch::RxAnswer(0, "", {node.node(0.0001), silentNode});
  dispatch_.Script(fakedispatch::kRxPath, {{200, sound}, {200, useless}, {200, sound}});
  constexpr auto kWindow = 10s;
  RxCtx ctx = Ctx(Mode::kRxServer, kWindow);
  ctx.Binds.push_back({.Nic = "", .Ip = "127.0.0.1", .StatNic = "lo2"});
  ctx.Quiet = true;
  std::ostringstream out;
  const std::unique_ptr<Handler> runner = NewRxRunnerImpl(log_.logger(), ctx, out);
  const RxOutcome got = runner->RunRx();
  // Collected from testers that had stopped, not while they stopped.
  EXPECT_EQ(log_.Lines("clients stop succeeded and return result").size(), got.rlts.size());

  const std::vector<Json> failed = log_.Lines("do speedTestRx failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["msg"][0]["Code"], 8) << failed[0];
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  std::vector<std::string> nics;
  for (const result::Result& r : got.rlts) {
    nics.push_back(r.Nic);
    EXPECT_EQ(r.Code, 0) << r.Nic;
    EXPECT_GT(r.RecvBitps, 0) << r.Nic;
    EXPECT_GT(r.Interval, 0) << r.Nic;
    EXPECT_LE(r.Interval, kWindow.count()) << r.Nic;
    for (const speedtest::SpeedStat& s : r.Stats) {
      EXPECT_NE(s.EndAtTs, 0) << r.Nic << ": connection " << s.ID << " had not stopped";
    }
  }
  EXPECT_THAT(nics, ::testing::UnorderedElementsAre("lo", "lo2"));
}

// With shortened periods the watchers run through the runner: the
// connection of a node that went away is removed after its failed
// reconnects, and the line, short of its target, gets more connections.
TEST_F(RxRunnerTest, WatchersRemoveAGoneNodeAndTopUpAShortLine) {
  const DownloadNode slow(units::Size(2000000));
  auto doomed = std::make_unique<DownloadNode>(units::Size(1000000));
  const DownloadNode spare;
  dispatch_.Script(fakedispatch::kRxPath, {{200, fakedispatch::RxAnswer(0, "", {spare.node()})}});
  RxCtx ctx = Ctx(Mode::kRxServer, 60s);
  ctx.FileServerV2 = NodeList({&slow, doomed.get()});
  ctx.Count = 2;
  ctx.Quiet = true;
  std::ostringstream out;
  const std::unique_ptr<Handler> runner =
      NewRxRunnerImpl(log_.logger(), ctx, out, {.connManager = 500ms, .velometer = 1s, .clientFailedThreshold = 1});
  auto run = std::async(std::launch::async, [&] { return runner->RunRx(); });

  // The tester's connection, not the reachability probe's.
  const std::string doomedConnected = "connect remote=" + doomed->address() + " succeeded";
  ASSERT_TRUE(testing_util::WaitUntil([&] { return log_.Has("info", doomedConnected); }));
  doomed.reset();
  // The removed connection's ID, from the "sub" request.
  std::string removed;
  const auto handled = [&](const std::string& action) {
    for (const std::string& m : log_.Messages("debug")) {
      if (!m.starts_with("start handle message: [")) continue;
      const Json request = Json::parse(m.substr(23, m.size() - 24));
      if (request["action"] != action) continue;
      if (action == "sub") removed = request["Attr"]["ClientID"];
      return true;
    }
    return false;
  };
  EXPECT_TRUE(testing_util::WaitUntil([&] { return handled("sub"); }, 30s));
  // An add opens one more connection, to the spare node: the line had 2.
  const auto logged = [&](const std::string& message) {
    const auto entries = log_.Messages("info");
    return std::count(entries.begin(), entries.end(), message);
  };
  // The removed client has stopped: its tester drops it before anyone else
  // reads its clients. The added one has reached the spare node, which
  // counts only the connections still open.
  const std::string spareConnected = "connect remote=" + spare.address() + " succeeded";
  EXPECT_TRUE(testing_util::WaitUntil(
      [&] {
        return handled("add") && logged("client start to run") >= 3 && logged("client stop and exit") >= 1 &&
               log_.Has("info", spareConnected);
      },
      30s));

  stop_->Close();
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
  const RxOutcome got = run.get();
  ASSERT_EQ(got.rlts.size(), 1u);
  const std::vector<speedtest::SpeedStat>& stats = got.rlts[0].Stats;
  EXPECT_GE(stats.size(), 2u);
  for (const speedtest::SpeedStat& stat : stats) EXPECT_NE(stat.ID, removed);
}

// Peers that accept a connection and never answer: whatever step waits on
// one ends by the runner's deadline, and the runner is gone right after it.
TEST_F(RxRunnerTest, SilentPeersCannotKeepTheRunnerPastItsDeadline) {
  using testing_util::RogueNode;
  const RogueNode silent("", "127.0.0.1:0", RogueNode::Fault::kSilent);
  const RogueNode checkedThenSilent("", "127.0.0.1:0", RogueNode::Fault::kSilent, /*honest=*/1);
  const DownloadNode slow(units::Size(1000000));
  settings::Settings s = settings::Current();
  s.dispatch_root = "http://" + silent.Addr();
  s.download_urls = {"http://" + silent.Addr() + "/big.bin"};
  settings::Install(s);

  struct Case {
    std::string name;
    Mode mode;
    std::string nodeFile;  // "": the dispatch service plans
  };
  const std::vector<Case> cases = {
      {"url check", Mode::kRemoteUrl, ""},
      {"dispatch request", Mode::kRxServer, ""},
      {"reachability check", Mode::kRxServer, NodeListOf("silent", silent.Addr())},
      {"handshake", Mode::kRxServer, NodeListOf("checked", checkedThenSilent.Addr())},
      // The line falls short of its 8 Mb/s, so the velometer asks for more.
      {"dispatch request of an added connection", Mode::kRxServer, NodeList({&slow})},
  };
  constexpr auto kWindow = 3s;
  std::vector<std::future<std::chrono::steady_clock::duration>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&] {
      const auto start = std::chrono::steady_clock::now();
      RxCtx ctx = Ctx(c.mode, kWindow);
      ctx.stopCh = std::make_shared<base::StopSignal>();
      ctx.FileServerV2 = c.nodeFile;
      ctx.Quiet = true;
      std::ostringstream out;
      (void)NewRxRunnerImpl(log_.logger(), ctx, out, {.velometer = 500ms})->RunRx();
      return std::chrono::steady_clock::now() - start;
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_LT(runs[i].get(), kWindow + 1s) << "input: " << cases[i].name;
  }
  EXPECT_GE(silent.Accepted(), 3);
  const std::vector<std::string> handled = log_.Messages("debug");
  EXPECT_TRUE(std::any_of(handled.begin(), handled.end(),
                          [](const std::string& m) { return m.starts_with("start handle message: ["); }))
      << "no connection was asked for";
}

}  // namespace
}  // namespace rx
