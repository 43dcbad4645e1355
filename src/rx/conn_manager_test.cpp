/*
 * Tests the connection manager on real lines with a fake dispatch service and local nodes, first
 * by calling Handler and connStatusSupervise directly, then under a running engine. Manage joins
 * engine and manager, so a "sub" published by a supervision pass comes back to Handler. Clients
 * connect in the background, so tests wait for a failure count with WaitUntil and move clock_ to
 * allow the next attempt. Where the engine runs in its own task, stop_ has to be closed before its
 * end is awaited.
 */
#include "rx/conn_manager.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "rx/conn_message.h"
#include "rx/velometer.h"
#include "rx/watch_test_support.h"
#include "settings/settings.h"

namespace rx {
namespace {

using namespace std::chrono_literals;

// Lines under a connection manager, with a stand-in dispatch service and a
// port that refuses every connection. The lines' clients try a refusing
// node again only when the test moves the clock by a reconnect tick.
class ConnManagerTest : public WatchTest {
 protected:
  // Installed settings outlive the fixture, so the destructor puts the defaults back; otherwise
  // later tests would be sent to a fake service that is gone. dispatch_ is a member and so already
  // exists when this body runs.
  ConnManagerTest() { settings::Install(dispatch_.Settings()); }
  ~ConnManagerTest() override { settings::Install(settings::Defaults()); }

  // An engine for `line` whose bus delivers to a new manager, as the runner
  // wires them.
  std::shared_ptr<ConnManager> Manage(const std::shared_ptr<speedtest::SpeedTester>& line,
                                      int64_t threshold = kClientFailedThreshold,
                                      std::chrono::nanoseconds period = 120s) {
    // Each call replaces engine_, so a test that manages several lines in turn gets a new engine
    // for each.
    engine_ = NewRXSpeedEngine({line}, log_.logger());
    auto manager = NewConnManger(engine_, period, log_.logger(), threshold);
    // The manager owns the engine, so a shared pointer captured here would make a cycle. With the
    // raw pointer, the caller must keep the returned manager alive for as long as anything
    // publishes on the topic.
    engine_->Subscribe(kConnManagerTopic, "", [m = manager.get()](const std::any& data) { m->Handler(data); });
    return manager;
  }

  void ScriptNodes(const std::vector<apitypes::dispatch::NodeInSTResp>& nodes) {
    dispatch_.Script(fakedispatch::kRxPath, {{200, fakedispatch::RxAnswer(0, "", nodes)}});
  }

  // Whether an error ending in `tail` was logged.
  bool LoggedError(const std::string& tail) {
    // Only the end is compared because most of these errors begin with a dump of the message,
    // which holds ids that vary.
    for (const std::string& m : log_.Messages("error")) {
      if (m.ends_with(tail)) return true;
    }
    return false;
  }

  // Returns -1 for a connection that is not in the line's stats, which keeps a removed one apart
  // from one with no failures.
  static int64_t Failures(const speedtest::SpeedTester& line, const std::string& id) {
    for (const speedtest::SpeedStat& stat : line.Stats()) {
      if (stat.ID == id) return stat.ConnectFailedCount;
    }
    return -1;
  }

  // How long a line's clients wait after a refusal before they try again.
  static constexpr auto kReconnectTick = 2s;

  fakedispatch::FakeDispatch dispatch_;
  const fakedispatch::ClosedPort closed_;
  // Declared after closed_, whose address it needs when it is initialised.
  const speedtest::ConnSpec refusing_ = ConnTo(closed_.Address());
  std::shared_ptr<SpeedEngine> engine_;
};

TEST_F(ConnManagerTest, HandlerLogsWhatItCannotDoAndChangesNothing) {
  dispatch_.Script(fakedispatch::kRxPath, {{503, ""}});
  // This line is never run, so its one connection can disappear, or gain company, only through the
  // manager.
  const auto line = NewLine({refusing_}, 8);
  const auto manager = Manage(line);
  struct Case {
    std::string name;
    std::any data;
    std::string want;  // the end of the error logged
  };
  const std::vector<Case> cases = {
      {"not a message", 42, "event data convert failed: data: [int]"},
      {"unknown tester", NewConnMangerMessage(kActionAdd, "nope"), "], no match to the tester: [nope]"},
      {"unknown action", NewConnMangerMessage("reset", line->ID()), "], not support action: [reset]"},
      {"unknown client", NewConnMangerMessage(kActionSub, line->ID(), {{kAttrClientID, "nobody"}}),
       "], to add conn failed: not find client: nobody"},
      {"dispatch fails", NewConnMangerMessage(kActionAdd, line->ID()),
       "], get spec by dispatch failed: http code 503: 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    manager->Handler(c.data);
    // The log is searched from the start of the test, which works because no two cases expect the
    // same ending.
    EXPECT_TRUE(LoggedError(c.want)) << "input: " << c.name;
    EXPECT_EQ(line->GetAllClient().size(), 1u) << "input: " << c.name;
  }
  int handled = 0;
  // Adds 1 for each match. The int is turned away before Handler writes this debug line, so five
  // cases leave four.
  for (const std::string& m : log_.Messages("debug")) handled += m.starts_with("start handle message: [{\"action\":");
  EXPECT_EQ(handled, 4) << "every message but the int";
}

TEST_F(ConnManagerTest, AddAsksForAConnectionPer20MbAndOpensOneNewNode) {
  const DownloadNode node;
  ScriptNodes({node.node()});
  struct Case {
    double targetMb;
    int64_t wantCount;
  };
  // Targets and counts on both sides of a multiple of 20: 8 / 20 is cut to 0, plus one is 1, and
  // 100 / 20 + 1 is 6.
  for (const Case& c : std::vector<Case>{{100, 6}, {8, 1}, {59.9, 3}, {60, 4}}) {
    const auto line = NewLine({refusing_}, c.targetMb);
    Manage(line)->Handler(NewConnMangerMessage(kActionAdd, line->ID()));

    EXPECT_EQ(dispatch_.Requests().back().json["count"], c.wantCount) << "input: " << c.targetMb;
    // The line's own connection comes first in the plan but is open already.
    speedtest::ConnSpec added;
    added.RemoteAddr = node.address();
    const auto clients = line->GetAllClient();
    // However many nodes the request asked for, one connection is opened beside the line's own.
    EXPECT_EQ(clients.size(), 2u) << "input: " << c.targetMb;
    EXPECT_EQ(clients.count(ClientID(added)), 1u) << "input: " << c.targetMb;
  }
}

TEST_F(ConnManagerTest, AddAboveTheCeilingIsRefused) {
  const DownloadNode node;
  ScriptNodes({node.node()});
  // The last argument is the ceiling. The line starts with two connections against a ceiling of 1,
  // so the add is refused before a third is opened.
  const auto line = NewLine({refusing_, ConnTo(node.address())}, 8, "lo", 1);
  Manage(line)->Handler(NewConnMangerMessage(kActionAdd, line->ID()));
  EXPECT_TRUE(
      LoggedError("], to add conn failed: the current number of connections is greater than the threshold: [1]"));
  EXPECT_EQ(line->GetAllClient().size(), 2u);
}

TEST_F(ConnManagerTest, SubRemovesTheNamedOrElseAFailedConnection) {
  const DownloadNode node;
  const speedtest::ConnSpec good = ConnTo(node.address());
  const auto line = NewLine({refusing_, good}, 8);
  // With a threshold of 0 the first refused attempt is enough (1 > 0), so the clock need not move.
  const auto manager = Manage(line, 0);
  line->Run();
  // Without this wait no connection would count as failed yet, and a "sub" without an id could
  // remove either one.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return Failures(*line, ClientID(refusing_)) >= 1; }));

  manager->Handler(NewConnMangerMessage(kActionSub, line->ID()));
  EXPECT_EQ(line->GetAllClient().count(ClientID(refusing_)), 0u) << "the failed one goes first";
  EXPECT_EQ(line->GetAllClient().size(), 1u);

  // A named connection is removed even though it is healthy.
  manager->Handler(NewConnMangerMessage(kActionSub, line->ID(), {{kAttrClientID, ClientID(good)}}));
  EXPECT_TRUE(line->GetAllClient().empty());

  manager->Handler(NewConnMangerMessage(kActionSub, line->ID()));
  EXPECT_TRUE(LoggedError("], tester not have client to subtract, tester nic: [lo]"));
  line->Stop();
}

TEST_F(ConnManagerTest, SuperviseRemovesOnlyAboveTheThreshold) {
  // With 20 as the threshold the same boundary sits at 20 and 21 attempts,
  // which take 20 reconnect ticks.
  const DownloadNode node;
  const auto line = NewLine({refusing_, ConnTo(node.address())}, 8);
  // At threshold 1, one failure is not above it and two are, so a single reconnect tick crosses
  // the boundary.
  const auto manager = Manage(line, 1);
  line->Run();
  const std::string failing = ClientID(refusing_);

  // The count can be compared exactly because the clock stands still: no second attempt starts
  // before Advance.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return Failures(*line, failing) == 1; }));
  manager->connStatusSupervise();
  EXPECT_EQ(line->GetAllClient().size(), 2u) << "left alone at the threshold";
  EXPECT_FALSE(line->GetBlackCli(refusing_.RemoteAddr).has_value());

  clock_.Advance(kReconnectTick);
  ASSERT_TRUE(testing_util::WaitUntil([&] { return Failures(*line, failing) == 2; }));
  // Publish delivers to Handler before it returns, so the removal can be checked right away
  // without waiting.
  manager->connStatusSupervise();
  EXPECT_EQ(line->GetAllClient().count(failing), 0u) << "removed above it";
  EXPECT_EQ(line->GetAllClient().size(), 1u);
  EXPECT_TRUE(line->GetBlackCli(refusing_.RemoteAddr).has_value());
  line->Stop();
}

TEST_F(ConnManagerTest, RunRemovesAndBlackListsANodeThatKeepsRefusing) {
  const DownloadNode node;
  const auto line = NewLine({refusing_, ConnTo(node.address())}, 8);
  // The 500ms period replaces the 120s default so that a supervision pass soon follows the second
  // failure.
  const auto manager = Manage(line, 1, 500ms);
  // The test does not run the line itself; the engine does, and its Run blocks until stop_ is
  // closed, hence the separate task.
  auto run = std::async(std::launch::async, [&] { engine_->Run({manager}); });

  ASSERT_TRUE(testing_util::WaitUntil([&] { return Failures(*line, ClientID(refusing_)) == 1; }));
  clock_.Advance(kReconnectTick);
  EXPECT_TRUE(testing_util::WaitUntil([&] { return line->GetAllClient().count(ClientID(refusing_)) == 0; }));
  // The manager black-lists the node just after its removal is delivered.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return line->GetBlackCli(refusing_.RemoteAddr).has_value(); }));
  EXPECT_EQ(line->GetAllClient().size(), 1u);
  // A single connection over the whole test shows that the healthy node was neither dropped nor
  // dialled again.
  EXPECT_EQ(node.connections(), 1u);

  stop_->Close();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // Written after the manager's periodic loop has returned, so it shows that the manager itself
  // was stopped.
  EXPECT_TRUE(log_.Has("debug", "ConnManager exit!!!"));
}

TEST_F(ConnManagerTest, ALineThatFallsShortGetsAConnectionToANewNode) {
  const DownloadNode slow(units::Size(2000000));
  const DownloadNode spare;
  ScriptNodes({spare.node(4)});
  const auto line = NewLine({ConnTo(slow.address())}, 8);
  const auto manager = Manage(line);
  // Nothing in this test publishes an "add". It has to come from the velometer's measurement,
  // travel over the bus to the manager and lead to a dispatch request that names the spare node.
  const auto velometer = NewVelometer(engine_, 1s, log_.logger());
  auto run = std::async(std::launch::async, [&] { engine_->Run({manager, velometer}); });

  speedtest::ConnSpec added;
  added.RemoteAddr = spare.address();
  EXPECT_TRUE(testing_util::WaitUntil([&] {
    for (const speedtest::SpeedStat& stat : line->Stats()) {
      // Received bytes are required, so a connection that opens but carries no data does not pass.
      if (stat.ID == ClientID(added) && stat.RecvByte > 0) return true;
    }
    return false;
  }));
  EXPECT_GE(spare.connections(), 1u);

  stop_->Close();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace rx
