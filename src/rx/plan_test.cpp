/*
 * Checks the planning calls against live loopback nodes and scripted services. Plans arrive in the
 * order they finish, so the tests that expect several plans look each one up by StatNic through
 * planOf, which also compares it with the template; the lines therefore need different StatNic
 * values. A test first scripts the dispatch answer or writes a node or URL list, then calls the
 * planner. The dispatch tests also count the requests the fake service saw, which shows how many
 * attempts were made.
 */
#include "rx/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "netutil/host_port.h"
#include "node/server.h"
#include "pullurl/fakeurls/fake_urls.h"
#include "pullurl/url_puller.h"
#include "settings/settings.h"
#include "testing_util/fake_host.h"
#include "testing_util/node_entry.h"
#include "testing_util/temp_dir.h"

namespace rx {
namespace {

using testing_util::NodeEntry;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

speedtest::ConnSpec connTo(const std::string& remote) {
  speedtest::ConnSpec c;
  c.RemoteAddr = remote;
  return c;
}

// Reduces a plan to its remote addresses in connection order, so that cycling can be compared as a
// plain list.
std::vector<std::string> remotes(const speedtest::Spec& plan) {
  std::vector<std::string> out;
  for (const speedtest::ConnSpec& c : plan.Conns) out.push_back(c.RemoteAddr);
  return out;
}

TEST(InitSpec, CyclesThroughTheUrls) {
  // The expected remotes are written out in full: 7 connections over 3 URLs make two whole rounds
  // and one more, and an empty URL list leaves the plan without connections.
  struct Case {
    std::vector<std::string> urls;
    int64_t count;
    std::vector<std::string> remotes;
  };
  const std::vector<Case> cases = {
      {{"u0", "u1", "u2"}, 7, {"u0", "u1", "u2", "u0", "u1", "u2", "u0"}},
      {{"u0", "u1"}, 5, {"u0", "u1", "u0", "u1", "u0"}},
      {{"u0"}, 2, {"u0", "u0"}},
      {{}, 3, {}},
  };
  // The fields are Nic, Ip and StatNic. Nic and StatNic differ on purpose, so a connection bound
  // to the wrong one of them would fail the check below.
  const AddrInfo line{"eth2", "192.0.2.8", "ppp0"};
  for (const Case& c : cases) {
    speedtest::Spec plan;
    InitSpec(plan, line, c.count, c.urls);
    EXPECT_EQ(remotes(plan), c.remotes) << "input: " << ::testing::PrintToString(c.urls) << " x" << c.count;
    for (const speedtest::ConnSpec& conn : plan.Conns) {
      EXPECT_EQ(conn.LocalAddr, "192.0.2.8");
      EXPECT_EQ(conn.BindNic, "eth2");
    }
  }
}

TEST(DumpSpec, PlansNeverShareConnections) {
  speedtest::Spec tmpl;
  tmpl.Conns.push_back(connTo("a:1"));
  speedtest::Spec plan = DumpSpec(tmpl);
  plan.Conns.push_back(connTo("b:2"));
  // Editing an existing element matters as much as the append above: it would show storage shared
  // with the template even if the append had moved the plan's list elsewhere.
  plan.Conns[0].RemoteAddr = "c:3";
  EXPECT_EQ(remotes(tmpl), std::vector<std::string>{"a:1"});
}

// A real speed-test node serving the authenticated stream on loopback.
class authNode {
 public:
  authNode() : server_(options(), {}) {
    // The node listens from construction on, so port() can be asked at once. The check is an
    // EXPECT because gtest's fatal assertions cannot be used in a constructor.
    const base::Status started = server_.Start();
    EXPECT_TRUE(started.ok()) << started.message();
  }
  // Reads the port back from the listening address, since the options ask for port 0 and the
  // system picks the real one. at(0) throws if the server listens nowhere.
  int port() const { return std::stoi(netutil::SplitHostPort(server_.listening().at(0).address)->port); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
  NodeInSTResp node() const { return NodeEntry("127.0.0.1", port()); }

 private:
  static node::Options options() {
    node::Options o;
    // Port 0 gives each node a free port of its own, so two nodes can run side by side in one
    // fixture.
    o.tcpsafe = "127.0.0.1:0";
    o.sn = "NODE_SN01";
    return o;
  }
  node::Server server_;
};

// Writes just the address and port of each node, as a JSON array; no nodes give "[]".
std::string nodeFile(const std::vector<NodeInSTResp>& nodes) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const NodeInSTResp& n : nodes) j.push_back({{"ip", n.IP}, {"port", n.Port}});
  return j.dump();
}

// Plans against loopback peers: two nodes, a refusing port, a stand-in
// dispatch service and download server, and a fake host for the SN and the
// URL list file.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are global to the process, so they must be in place before a planning call
    // runs, and TearDown has to restore them for later tests.
    settings::Install(dispatch_.Settings());
    tmpl_.RXBandwidth = units::Size(50000000);
    tmpl_.RxWCtx = {true, 0.5, 9};
    // Not a whole number of seconds, so that the dispatch test can see the fraction being dropped.
    tmpl_.TestDuration = std::chrono::milliseconds(30900);
    tmpl_.SizePerWriteByte = units::Size(256000);
    tmpl_.SizePerReadByte = units::Size(256000);
  }
  void TearDown() override { settings::Install(settings::Defaults()); }

  // The plan of the line measured on `statNic`, checked against the template.
  static const speedtest::Spec& planOf(const Specs& plans, const AddrInfo& line, const speedtest::Spec& tmpl) {
    for (const speedtest::Spec& plan : plans) {
      // The first plan with the line's StatNic is taken; the order of the plans says nothing about
      // the order of the lines.
      if (plan.StatNic != line.StatNic) continue;
      EXPECT_EQ(plan.BindNic, line.Nic) << "input: " << line.StatNic;
      EXPECT_EQ(plan.RXBandwidth, tmpl.RXBandwidth) << "input: " << line.StatNic;
      EXPECT_TRUE(plan.RxWCtx.Enable) << "input: " << line.StatNic;
      EXPECT_EQ(plan.RxWCtx.Hiptime, tmpl.RxWCtx.Hiptime) << "input: " << line.StatNic;
      EXPECT_EQ(plan.TestDuration, tmpl.TestDuration) << "input: " << line.StatNic;
      EXPECT_EQ(plan.SizePerReadByte, tmpl.SizePerReadByte) << "input: " << line.StatNic;
      EXPECT_EQ(plan.SizePerWriteByte, tmpl.SizePerWriteByte) << "input: " << line.StatNic;
      // Holds only for plans whose template had no connections, because connections copied from
      // the template would not carry the line's address and NIC.
      for (const speedtest::ConnSpec& conn : plan.Conns) {
        EXPECT_EQ(conn.LocalAddr, line.Ip) << "input: " << line.StatNic;
        EXPECT_EQ(conn.BindNic, line.Nic) << "input: " << line.StatNic;
      }
      // Refers into plans, so the caller's result has to outlive the use of the returned plan.
      return plan;
    }
    ADD_FAILURE() << "no plan for " << line.StatNic;
    // Static, so the reference returned after the recorded failure stays valid and the test can go
    // on to its other checks.
    static const speedtest::Spec none;
    return none;
  }

  std::string writeNodeFile(const std::vector<NodeInSTResp>& nodes) const {
    return dir_.Write("nodes.json", nodeFile(nodes));
  }

  // Every line gets the same scripted nodes with HTTP status 200; which of them it can use is
  // decided by the reachability check.
  void scriptNodes(const std::vector<NodeInSTResp>& nodes) {
    dispatch_.Script(fakedispatch::kRxPath, {{200, fakedispatch::RxAnswer(0, "", nodes)}});
  }

  // Bound by address and by device; both reach loopback.
  const AddrInfo byIp_{"", "127.0.0.1", "stat1"};
  // Binding by device name leaves the address empty, the reverse of the line above.
  const AddrInfo byNic_{"lo", "", "stat2"};
  // An address this host does not have: nothing can be sent from it.
  const AddrInfo foreign_{"", "192.0.2.1", "stat3"};

  testing_util::FakeHost host_;
  testing_util::TempDir dir_;
  // Declared before the nodes and still alive in TearDown, so the installed settings do not
  // outlast the service they came from.
  fakedispatch::FakeDispatch dispatch_;
  fakeurls::FakeUrls urls_;
  const authNode a_, b_;
  const fakedispatch::ClosedPort closed_;
  speedtest::Spec tmpl_;
};

// The closed port stands between two live nodes in the file, so the planner has to filter the list
// and not merely take its first entries.
TEST_F(PlanTest, ByFileOpensCountConnectionsOverTheNodesEachLineReaches) {
  const std::string path = writeNodeFile({a_.node(), NodeEntry("127.0.0.1", closed_.port()), b_.node()});
  // As many connections as nodes give one to each; more cycle through them.
  for (const int64_t count : {1, 2, 5}) {
    const base::Result<Specs> got = GetSpecsByFile({byIp_, byNic_}, tmpl_, {}, count, path);

    ASSERT_TRUE(got.ok()) << "input: " << count << ": " << got.message();
    ASSERT_EQ(got->size(), 2u) << "input: " << count;
    for (const AddrInfo& line : {byIp_, byNic_}) {
      const std::vector<std::string> conns = remotes(planOf(*got, line, tmpl_));
      ASSERT_EQ(conns.size(), static_cast<size_t>(count)) << "input: " << count << " " << line.StatNic;
      const auto toA = std::ranges::count(conns, a_.addr());
      const auto toB = std::ranges::count(conns, b_.addr());
      // Every connection goes to one of the live nodes, which proves that the refusing port was
      // left out.
      EXPECT_EQ(toA + toB, count) << "input: " << count << " " << line.StatNic;
      // Cycling keeps the shares within one of each other: 5 connections split 3 and 2, and a
      // single one splits 1 and 0.
      EXPECT_LE(std::abs(toA - toB), 1) << "input: " << count << " " << line.StatNic;
    }
  }
}

TEST_F(PlanTest, ByFileFails) {
  const NodeInSTResp refusing = NodeEntry("127.0.0.1", closed_.port());
  // Each case runs with a count of 5. An empty error text means that only the failure itself is
  // checked, not its wording.
  struct Case {
    std::string name;
    std::string file;  // content; empty: no file
    std::vector<AddrInfo> lines;
    std::string error;  // the start of the error
  };
  const std::vector<Case> cases = {
      {"no file", "", {byIp_}, "open " + dir_.path() + "/nodes.json"},
      {"not a list", R"({"ip":"127.0.0.1"})", {byIp_}, ""},
      {"empty list", "[]", {byIp_}, "len(nodes) == 0"},
      {"only port 0", nodeFile({NodeEntry("10.0.0.1", 0), NodeEntry("10.0.0.2", 0)}), {byIp_}, "count == 0"},
      {"none reachable", nodeFile({refusing}), {byIp_}, "bind.Ip 127.0.0.1, bind.Nic  get reachNodes == 0"},
      {"one line reaches none",
       nodeFile({a_.node()}),
       {byNic_, foreign_},
       "bind.Ip 192.0.2.1, bind.Nic  get reachNodes == 0"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.path() + "/nodes.json";
    // Removes what the previous case wrote, so that the case without a file does not read an old
    // list.
    std::filesystem::remove(path);
    if (!c.file.empty()) dir_.Write("nodes.json", c.file);

    const base::Result<Specs> got = GetSpecsByFile(c.lines, tmpl_, {}, 5, path);

    ASSERT_FALSE(got.ok()) << "input: " << c.name;
    EXPECT_THAT(got.message(), StartsWith(c.error)) << "input: " << c.name;
    // Needed for the case with no expected wording, since every message starts with the empty
    // string.
    EXPECT_FALSE(got.message().empty()) << "input: " << c.name;
  }
}

TEST(ReadSpecFromFileV2, DropsRepeatsOfTheLastPortOfAnAddress) {
  testing_util::TempDir dir;
  const std::string path = dir.Write("nodes.json", nodeFile({NodeEntry("10.0.0.1", 80), NodeEntry("10.0.0.1", 80),
                                                             NodeEntry("10.0.0.1", 81), NodeEntry("10.0.0.1", 80)}));
  const base::Result<std::vector<NodeInSTResp>> got = ReadSpecFromFileV2(path);
  ASSERT_TRUE(got.ok()) << got.message();
  std::vector<int> ports;
  for (const NodeInSTResp& n : *got) ports.push_back(n.Port);
  // Only a repeat of the port last seen for the address goes: of 80, 80, 81, 80 the second entry
  // is dropped, while the last stays because 81 came between.
  EXPECT_EQ(ports, (std::vector<int>{80, 81, 80}));
}

// Two nodes satisfy a count of 2, so one request per line is enough and two lines make two
// requests.
TEST_F(PlanTest, ByDispatchAsksOncePerLineWhenAllGoesWell) {
  scriptNodes({a_.node(), b_.node()});

  const base::Result<Specs> got = GetSpecsByDispatch({byIp_, byNic_}, tmpl_, 2, {});

  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got->size(), 2u);
  for (const AddrInfo& line : {byIp_, byNic_}) {
    EXPECT_THAT(remotes(planOf(*got, line, tmpl_)), UnorderedElementsAre(a_.addr(), b_.addr()))
        << "input: " << line.StatNic;
  }
  const std::vector<fakedispatch::Request> seen = dispatch_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const fakedispatch::Request& r : seen) {
    // The template's 30900 ms reach the service as whole seconds, rounded down.
    EXPECT_EQ(r.json["duration"], 30);
    EXPECT_EQ(r.json["count"], 2);
  }
}

// Both lines are offered the same live node, but the foreign address cannot reach it. Its three
// attempts all fail, and that costs the good line its plan too.
TEST_F(PlanTest, ByDispatchFailsWithALineThatFailsThreeTimes) {
  scriptNodes({a_.node()});

  const base::Result<Specs> got = GetSpecsByDispatch({byIp_, foreign_}, tmpl_, 1, {});

  EXPECT_EQ(got.status().message(), "len(nodes) after filter <= 0");
  EXPECT_EQ(dispatch_.Requests().size(), 4u) << "one for the good line, three for the failing one";
}

TEST_F(PlanTest, GetSpecByDispatchAppendsToTheTemplatesConnections) {
  scriptNodes({a_.node(), b_.node()});
  // Ten connections of the template's own come first, so the appended ones start at index 10.
  for (int i = 0; i < 10; ++i) tmpl_.Conns.push_back(connTo("10.1.0." + std::to_string(i) + ":1"));

  const base::Result<speedtest::Spec> got = GetSpecByDispatch("lo", "ppp3", tmpl_, 6, {});

  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->StatNic, "ppp3");
  EXPECT_EQ(got->BindNic, "");
  ASSERT_EQ(got->Conns.size(), 16u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(got->Conns[i].RemoteAddr, tmpl_.Conns[i].RemoteAddr) << "input: " << i;
  // Which node comes first is not fixed, so the first two appended connections are compared as a
  // set.
  const std::set<std::string> added = {got->Conns[10].RemoteAddr, got->Conns[11].RemoteAddr};
  EXPECT_EQ(added, (std::set<std::string>{a_.addr(), b_.addr()}));
  for (size_t i = 10; i < 16; ++i) {
    // Indexes 10 and 11 hold the two nodes and the later ones repeat them: 12 matches 10, 13
    // matches 11. The formula relies on the first appended index being even.
    EXPECT_EQ(got->Conns[i].RemoteAddr, got->Conns[10 + i % 2].RemoteAddr) << "input: " << i;
    EXPECT_EQ(got->Conns[i].LocalAddr, "") << "input: " << i;
    EXPECT_EQ(got->Conns[i].BindNic, "lo") << "input: " << i;
  }
  // Two nodes for six connections: the puller asks again by area alone.
  const std::vector<fakedispatch::Request> seen = dispatch_.Requests();
  // Both requests belong to one successful attempt, so this count must not be read as a retry.
  ASSERT_EQ(seen.size(), 2u);
  for (const fakedispatch::Request& r : seen) EXPECT_EQ(r.json["count"], 6);
}

TEST_F(PlanTest, GetSpecByDispatchGivesTheLastErrorAfterThreeAttempts) {
  dispatch_.Script(fakedispatch::kRxPath, {{503, ""}});

  const base::Result<speedtest::Spec> got = GetSpecByDispatch("lo", "ppp3", tmpl_, 6, {});

  EXPECT_EQ(got.status().message(), "http code 503: 503 Service Unavailable");
  // A refused request ends its attempt at once, so three attempts make exactly three requests.
  EXPECT_EQ(dispatch_.Requests().size(), 3u);
}

TEST_F(PlanTest, ByUrlCyclesThroughTheLinesCheckedUrls) {
  const std::string okA = urls_.Url("/ok/a"), okB = urls_.Url("/ok/b");
  // The list uses CRLF line ends and has a URL answering 404 in the middle; neither may show up in
  // the plans.
  host_.Write(pullurl::kUrlsFile, okA + "\r\n" + urls_.Url("/status/404") + "\r\n" + okB);

  const base::Result<Specs> got = GetSpecsByUrl({byIp_, byNic_}, tmpl_, 5, "ignored", {}, false);

  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got->size(), 2u);
  for (const AddrInfo& line : {byIp_, byNic_}) {
    const std::vector<std::string> r = remotes(planOf(*got, line, tmpl_));
    ASSERT_EQ(r.size(), 5u) << "input: " << line.StatNic;
    // The two good URLs may come in either order, and the order may differ between the lines, so
    // just the pair is checked here and the loop below checks the cycle.
    EXPECT_THAT((std::vector<std::string>{r[0], r[1]}), UnorderedElementsAre(okA, okB)) << "input: " << line.StatNic;
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], r[i % 2]) << "input: " << line.StatNic << " #" << i;
  }
}

TEST_F(PlanTest, ByUrlFailsWhenALineGetsNoUrl) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<AddrInfo> lines;
    std::string error;
  };
  // In the second case the first line can be planned, so the error has to come from the line whose
  // address is not an IP, and it fails the whole call.
  const std::vector<Case> cases = {
      {"nothing answers 200", urls_.Url("/status/404"), {byIp_, byNic_}, "get no url"},
      {"a line cannot bind", urls_.Url("/ok/a"), {byIp_, {"", "not-an-ip", "stat9"}}, "laddr not-an-ip is invaild"},
  };
  for (const Case& c : cases) {
    host_.Write(pullurl::kUrlsFile, c.file);
    const base::Result<Specs> got = GetSpecsByUrl(c.lines, tmpl_, 3, "", {}, false);
    EXPECT_THAT(got.status().message(), HasSubstr(c.error)) << "input: " << c.name;
  }
}

// The foreign line is included because generated CDN URLs are not checked: a line that can send
// nothing still gets its full count.
TEST_F(PlanTest, ByCdnUrlGivesEveryLineCountGeneratedUrls) {
  const std::string base = settings::Current().cdn_base_url;

  const base::Result<Specs> got = GetSpecsByUrl({byIp_, byNic_, foreign_}, tmpl_, 4, "", {}, true);

  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got->size(), 3u);
  for (const AddrInfo& line : {byIp_, byNic_, foreign_}) {
    const std::vector<std::string> r = remotes(planOf(*got, line, tmpl_));
    ASSERT_EQ(r.size(), 4u) << "input: " << line.StatNic;
    for (const std::string& url : r) EXPECT_THAT(url, StartsWith(base)) << "input: " << line.StatNic;
  }
}

}  // namespace
}  // namespace rx
