/*
 * Checks the download puller from its environment selectors to the nodes it finally keeps. A fake
 * dispatch service supplies the answers and records the requests, and the fixture captures the
 * log. Tests of the request stage use made-up addresses that are not contacted. Tests of the
 * reachability stage run real listeners on loopback: nodes that complete the handshake, one that
 * accepts and hangs up, and closed ports. Settings must be installed before a puller is made and
 * used, and the fixture must outlive its pullers because their loggers write into it.
 */
#include "pullnode/puller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "dispatchcli/sign.h"
#include "netutil/host_port.h"
#include "netutil/listener.h"
#include "node/server.h"
#include "pullnode/selectors.h"
#include "settings/settings.h"
#include "testing_util/fake_host.h"
#include "testing_util/node_entry.h"
#include "testing_util/scoped_env.h"

namespace pullnode {
namespace {

using testing_util::NodeEntry;
using fakedispatch::Answer;
using fakedispatch::kRxPath;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

nlohmann::ordered_json someNodes(size_t n) {
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (size_t i = 0; i < n; ++i) nodes.push_back(NodeEntry("10.0.0." + std::to_string(i + 1), 9000));
  return nodes;
}

TEST(Selectors, TakeOnlyTheAcceptedValues) {
  struct Case {
    std::optional<std::string> value;
    std::string province, type;
  };
  // One value is put in all three variables, and the province column also serves for the area.
  // "pppoe" is accepted for the type alone, so the other two fall back to "same"; "not_same" is
  // the reverse. "Same" and " host" show that neither case nor spaces are forgiven.
  const std::vector<Case> cases = {
      {std::nullopt, "same", "host"},   {"", "same", "host"},
      {"same", "same", "host"},         {"Same", "same", "host"},
      {"not_same", "not_same", "host"}, {"not_specific", "not_specific", "not_specific"},
      {"pppoe", "same", "pppoe"},       {"host", "same", "host"},
      {" host", "same", "host"},
  };
  for (const Case& c : cases) {
    const testing_util::ScopedEnv province("PROVINCE", c.value);
    const testing_util::ScopedEnv area("AREA", c.value);
    const testing_util::ScopedEnv type("TYPE", c.value);
    const std::string input = c.value.value_or("(unset)");
    EXPECT_EQ(GetProvince(), c.province) << "input: " << input;
    EXPECT_EQ(GetArea(), c.province) << "input: " << input;
    EXPECT_EQ(GetType(), c.type) << "input: " << input;
  }
}

// The download node puller against a stand-in dispatch service, with a
// captured log.
class PullerTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::Install(fake_.Settings()); }
  void TearDown() override { settings::Install(settings::Defaults()); }

  // The logger's sink captures the fixture, so the puller must not be used after the test ends.
  puller newPuller() {
    return NewPuller(common::NewLogger(common::Level::kDebug,
                                       [this](std::string_view line) {
                                         std::lock_guard<std::mutex> lock(mu_);
                                         lines_.emplace_back(line);
                                       }),
                     dispatchcli::NewDispatchClient({}));
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  // The messages logged at `level`.
  std::vector<std::string> messages(const std::string& level) {
    // Works on the copy from lines(), so the mutex is not held while parsing. Each captured line
    // has to be a JSON object, or the parser throws and the test fails.
    std::vector<std::string> found;
    for (const std::string& line : lines()) {
      const nlohmann::json entry = nlohmann::json::parse(line);
      if (entry["level"] == level) found.push_back(entry["msg"]);
    }
    return found;
  }

  fakedispatch::FakeDispatch fake_;
  testing_util::FakeHost host_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

apitypes::dispatch::SpeedTestReq baseRequest(int64_t count) {
  apitypes::dispatch::SpeedTestReq r;
  r.SN = "ABC_123";
  r.JobID = "job-7";
  r.DurationSec = 30;
  r.BandwidthMb = 100000000;
  r.NodeCount = count;
  r.Protocol = "tcp";
  // A fixed time makes the signature predictable, so whole requests can be compared as text.
  r.CreatedAt = 1700000000;
  return r;
}

TEST_F(PullerTest, PullRxNodesAsksByAreaAloneWhenShort) {
  const std::string refused = fakedispatch::RxAnswer(5, "no nodes", nlohmann::ordered_json::array());
  struct Case {
    std::string name;
    int64_t count;
    std::vector<Answer> answers;
    size_t requests;
    std::string error;  // "" for success
    size_t nodes;
  };
  // The fallback depends on the count alone. Three nodes for a count of 2 need one request and are
  // not cut down to 2. Four for a count of 10 lead to a second request, whose 2 nodes, empty list
  // or refusal then decide the result; the first 4 are dropped. An error in the first answer ends
  // the pull with no second request. A count of 0 is not short with 0 nodes, but the empty list is
  // still an error.
  const std::vector<Case> cases = {
      {"enough at once", 2, {{200, fakedispatch::RxAnswer(0, "", someNodes(3))}}, 1, "", 3},
      {"short, then shorter",
       10,
       {{200, fakedispatch::RxAnswer(0, "", someNodes(4))}, {200, fakedispatch::RxAnswer(0, "", someNodes(2))}},
       2,
       "",
       2},
      {"short, then none",
       10,
       {{200, fakedispatch::RxAnswer(0, "", someNodes(4))}, {200, fakedispatch::RxAnswer(0, "", someNodes(0))}},
       2,
       "len(nodes) <= 0",
       0},
      {"short, then refused",
       10,
       {{200, fakedispatch::RxAnswer(0, "", someNodes(4))}, {200, refused}},
       2,
       "code:5 errmsg:no nodes",
       0},
      {"refused", 10, {{200, refused}}, 1, "code:5 errmsg:no nodes", 0},
      {"broken", 10, {{503, ""}}, 1, "http code 503: 503 Service Unavailable", 0},
      {"none wanted, none given", 0, {{200, fakedispatch::RxAnswer(0, "", someNodes(0))}}, 1, "len(nodes) <= 0", 0},
  };
  const testing_util::ScopedEnv province("PROVINCE", "not_same");
  // Not an accepted spelling, so the request below must carry the default "same".
  const testing_util::ScopedEnv area("AREA", "Same");
  const testing_util::ScopedEnv type("TYPE", "pppoe");
  for (const Case& c : cases) {
    // Hides nothing from the fixture's own service but gives this case a request list that starts
    // empty.
    fakedispatch::FakeDispatch fake;
    settings::Install(fake.Settings());
    fake.Script(kRxPath, c.answers);

    const base::Result<NodeList> got = newPuller().PullRxNodes(baseRequest(c.count));

    const std::vector<fakedispatch::Request> seen = fake.Requests();
    ASSERT_EQ(seen.size(), c.requests) << "input: " << c.name;
    nlohmann::ordered_json want = {{"sn", "ABC_123"}, {"job_id", "job-7"}, {"duration", 30}, {"bandwidth", 100000000}};
    // A zero count is left out of the request, while max_count is still sent as 0. It is added
    // here, before the rest, because the key order matters to the comparison.
    if (c.count != 0) want["count"] = c.count;
    const nlohmann::ordered_json rest = {{"sign", dispatchcli::GenSign(1700000000)},
                                         {"protocol", "tcp"},
                                         {"created_at", 1700000000},
                                         {"target_type", "minmax"},
                                         {"min_count", 0},
                                         {"max_count", c.count},
                                         {"greedy", true},
                                         {"type", "pppoe"},
                                         {"province", "not_same"},
                                         {"area", "same"}};
    // Assigning a new key to ordered JSON appends it, so the wanted text keeps the order of this
    // list.
    for (const auto& item : rest.items()) want[item.key()] = item.value();
    // Comparing the dumped text also checks the order of the keys, which a field-by-field check
    // would miss.
    EXPECT_EQ(seen[0].json.dump(), want.dump()) << "input: " << c.name;
    if (seen.size() == 2) {
      // Overwriting a key keeps its place. The second request must therefore equal the first in
      // everything but the province, signature and creation time included.
      want["province"] = "not_specific";
      EXPECT_EQ(seen[1].json.dump(), want.dump()) << "input: " << c.name;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error) << "input: " << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << "input: " << c.name << ": " << got.message();
    EXPECT_EQ(got->size(), c.nodes) << "input: " << c.name;
  }
}

// A plain TCP listener that closes every connection it accepts: reachable
// over TCP, but it never completes the authentication.
class closingListener {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The thread starts in the
  // body, once listener_ is ready for it.
  closingListener() : listener_(std::move(netutil::Listener::Listen("127.0.0.1:0")).value()) {
    thread_ = std::thread([this] {
      // The accepted connection is a temporary of the condition, so it is gone before the next
      // Accept. The loop ends when Accept fails.
      while (listener_->Accept().ok()) {
      }
    });
  }
  ~closingListener() {
    (void)listener_->Close();
    // Closing the listener first is what makes Accept fail; joining before that would wait
    // forever.
    thread_.join();
  }
  int port() const { return std::stoi(netutil::SplitHostPort(listener_->Addr())->port); }

 private:
  std::unique_ptr<netutil::Listener> listener_;
  std::thread thread_;
};

// A real speed-test node serving the authenticated stream on loopback.
class authNode {
 public:
  authNode() : server_(options(), {}) {
    // Starting in the constructor means the port is known as soon as the node exists. EXPECT is
    // used below because the ASSERT macros cannot return from a constructor.
    const base::Status started = server_.Start();
    EXPECT_TRUE(started.ok()) << started.message();
  }
  // at(0) throws if the server has no listener, instead of reading past the end.
  int port() const { return std::stoi(netutil::SplitHostPort(server_.listening().at(0).address)->port); }

 private:
  // Static because it runs while server_ is being initialized and needs nothing from the object.
  static node::Options options() {
    node::Options o;
    o.tcpsafe = "127.0.0.1:0";
    o.sn = "NODE_SN01";
    return o;
  }
  node::Server server_;
};

TEST_F(PullerTest, PullKeepsTheNodesThatAuthenticate) {
  host_.Write("/etc/mestra/miner_sn", "ABC_123");
  const authNode good;
  const authNode good2;
  const closingListener plain;
  const fakedispatch::ClosedPort closed;
  // Four nodes for a count of 4, so there is no second request. Good and bad ones alternate, which
  // shows that a failure does not end the search.
  const NodeList offered = {NodeEntry("127.0.0.1", closed.port()), NodeEntry("127.0.0.1", good.port()),
                            NodeEntry("127.0.0.1", plain.port()), NodeEntry("127.0.0.1", good2.port())};
  fake_.Script(kRxPath, {{200, fakedispatch::RxAnswer(0, "", offered)}});
  const int64_t before = base::UnixNow();

  const base::Result<NodeList> got = newPuller().Pull("", "127.0.0.1", 30, 4);

  ASSERT_TRUE(got.ok()) << got.message();
  std::vector<int> ports;
  for (const NodeInSTResp& n : *got) ports.push_back(n.Port);
  // Order is left open, as nodes are kept in the order they answer, not the order offered.
  EXPECT_THAT(ports, ::testing::UnorderedElementsAre(good.port(), good2.port()));
  const std::vector<fakedispatch::Request> seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const nlohmann::ordered_json& req = seen[0].json;
  EXPECT_EQ(req["sn"], "ABC_123");
  EXPECT_EQ(req["duration"], 30);
  EXPECT_EQ(req["count"], 4);
  EXPECT_EQ(req["max_count"], 4);
  EXPECT_GE(req["created_at"].get<int64_t>(), before);
  EXPECT_EQ(req["sign"], dispatchcli::GenSign(req["created_at"].get<int64_t>()));
  // The SN and the signature prove the device: the logs never hold them.
  EXPECT_THAT(lines(), ::testing::Each(::testing::Not(HasSubstr("ABC_123"))));
  EXPECT_THAT(lines(), ::testing::Each(::testing::Not(HasSubstr(req["sign"].get<std::string>()))));
  // The two fail at different steps: the closed port refuses the connection, the plain listener
  // accepts it but gives no handshake. Both must be logged as errors; the empty pair of brackets
  // is the NIC, which was not given.
  for (const int port : {closed.port(), plain.port()}) {
    EXPECT_THAT(lines(),
                Contains(AllOf(
                    HasSubstr(R"("level":"error")"),
                    HasSubstr("Unreachable: [ 127.0.0.1 ] or [  ] to [ 127.0.0.1:" + std::to_string(port) + " ]: "))))
        << "input: " << port;
  }
}

TEST_F(PullerTest, PullFailsWhenNoNodeIsReachable) {
  const fakedispatch::ClosedPort closed;
  fake_.Script(kRxPath, {{200, fakedispatch::RxAnswer(0, "", {NodeEntry("127.0.0.1", closed.port())})}});

  const base::Result<NodeList> got = newPuller().Pull("lo", "", 10, 1);

  // This text comes from the filter stage, and so differs from the "len(nodes) <= 0" of an empty
  // dispatch answer.
  EXPECT_EQ(got.status().message(), "len(nodes) after filter <= 0");
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].json["sn"], "pelt_x86_no_sn");
  EXPECT_THAT(lines(), Contains(AllOf(HasSubstr(R"("level":"warn")"),
                                      HasSubstr("host has no sn, we will use default(pelt_x86_no_sn), err("))));
}

// A node that is not reached is logged with the reason, so that a line
// none of whose nodes answers says why, not only which.
TEST_F(PullerTest, UnreachableNodeIsLoggedWithTheReason) {
  const authNode node;
  const fakedispatch::ClosedPort closed;
  struct Case {
    std::string ip;
    int port;
    std::string reason;  // how the message ends
  };
  // The first node is up, so its failure can come only from the bind address, whose leading zero
  // is rejected. The second has a valid bind address but a closed port.
  const std::vector<Case> cases = {
      {"0177.0.0.1", node.port(), "laddr 0177.0.0.1 is invaild"},
      {"127.0.0.1", closed.port(), "Connection refused"},
  };
  // One puller and one log serve both cases, so the expected message names the address and the
  // port to tell them apart.
  const puller p = newPuller();
  for (const Case& c : cases) {
    EXPECT_TRUE(p.GetReachableNode({NodeEntry("127.0.0.1", c.port)}, c.ip, "", 1).empty()) << "input: " << c.ip;
    const std::string unreachable =
        "Unreachable: [ " + c.ip + " ] or [  ] to [ 127.0.0.1:" + std::to_string(c.port) + " ]: ";
    EXPECT_THAT(messages("error"), Contains(AllOf(StartsWith(unreachable), EndsWith(c.reason)))) << "input: " << c.ip;
  }
}

TEST_F(PullerTest, GetReachableNodeKeepsAtMostMax) {
  const authNode a, b, c;
  const NodeList nodes = {NodeEntry("127.0.0.1", a.port()), NodeEntry("127.0.0.1", b.port()),
                          NodeEntry("127.0.0.1", c.port())};
  const puller p = newPuller();
  for (const int64_t max : {0, 1, 2, 3, 5}) {
    // With three live nodes the size is max held within 0 to 3: a max of 2 gives 2, a max of 5
    // gives 3.
    EXPECT_EQ(p.GetReachableNode(nodes, "", "", max).size(), static_cast<size_t>(std::clamp<int64_t>(max, 0, 3)))
        << "input: " << max;
  }
}

}  // namespace
}  // namespace pullnode
