/*
 * Exercises both sources of upload nodes, the JSON list file and the dispatch service. The file
 * tests write a temporary list, read it directly or through a puller, and compare the kept nodes
 * as one string of addresses. The dispatch tests script answers into a fake service, install its
 * settings so that requests go there, pull, and then examine the requests it recorded. Those
 * settings are shared state, so they must be installed before the pull and are put back after each
 * fixture test. Captured log lines show which warnings were given and what must stay out of the
 * log.
 */
#include "puller/puller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dialer/bind_dialer.h"
#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "dispatchcli/sign.h"
#include "settings/settings.h"
#include "testing_util/fake_host.h"
#include "testing_util/temp_dir.h"

namespace puller {
namespace {

using fakedispatch::Answer;
using fakedispatch::kTxPath;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// "ip:port ip:port ..." of a node list.
std::string addresses(const std::vector<NodeInSTResp>& nodes) {
  // The separator goes in front of every entry but the first. IPv6 addresses get no brackets, so
  // "::1" with port 81 reads "::1:81" in the expected strings.
  std::string out;
  for (const NodeInSTResp& n : nodes) out += (out.empty() ? "" : " ") + n.IP + ":" + std::to_string(n.Port);
  return out;
}

NodeInSTResp makeNode(const std::string& ip, int port) {
  NodeInSTResp n;
  // The SN follows from the port, so port 9000 gives "NODE_9000".
  n.SN = "NODE_" + std::to_string(port);
  n.IP = ip;
  n.Port = port;
  n.LimitedBandwidthMb = 1.5;
  return n;
}

// A logger whose lines the test can read.
class capturedLog {
 public:
  // The sink holds a pointer to this object, so the capturedLog must outlive the logger and
  // whatever was given a copy of it.
  common::Logger logger() {
    return common::NewLogger(common::Level::kDebug, [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      // The view is copied into a string of its own, because the text behind it need not last
      // beyond the call.
      lines_.emplace_back(line);
    });
  }
  // Returns a copy made under the lock, so a matcher can walk the lines while more are being
  // logged.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ReadNodesFromFileV2, ReadsEveryFormat) {
  struct Case {
    std::string content;
    std::string error;  // regex; "" for success
    std::string kept;
  };
  // A port is compared with the last one kept for its IP, not with all earlier ones. In the first
  // list the second A:1 goes, but the A:1 after A:2 stays, as the last port is then 2. B:0 goes
  // because an unseen IP counts as port 0. In the second list A:0 stays after A:5, and the later
  // A:0 goes although B:7 stands between them.
  const std::vector<Case> cases = {
      {R"([{"ip":"A","port":1},{"ip":"A","port":1},{"ip":"A","port":2},{"ip":"A","port":1},{"ip":"B","port":0}])", "",
       "A:1 A:2 A:1"},
      {R"([{"ip":"A","port":5},{"ip":"A","port":0},{"ip":"B","port":7},{"ip":"A","port":0}])", "", "A:5 A:0 B:7"},
      {R"([{"ip":"B","port":0}])", "", ""},
      {R"([{"sn":"n","ip":"2001:db8::1","port":8080,"province":25,"isp":2,"limited_bandwidth":2.5,"extra":true}])", "",
       "2001:db8::1:8080"},
      {"[]", "len\\(nodes\\) == 0", ""},
      {"null", "len\\(nodes\\) == 0", ""},
      {"", ".*parse error.*", ""},
      {R"({"ip":"A","port":1})", "expected array, got object", ""},
      {R"([{"ip":"A","port":"1"}])", "\\[0\\]\\.port: expected integer, got string", ""},
      {R"([{"ip":"A","port":1},)", ".*parse error.*", ""},
  };
  const testing_util::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.Write("nodes.json", c.content);
    const base::Result<std::vector<NodeInSTResp>> got = readNodesFromFileV2(path);
    if (!c.error.empty()) {
      // MatchesRegex must match the whole message, hence the ".*" around "parse error" and the
      // escaped brackets and dots.
      EXPECT_THAT(got.status().message(), MatchesRegex(c.error)) << "input: " << c.content;
      continue;
    }
    ASSERT_TRUE(got.ok()) << "input: " << c.content << ": " << got.message();
    EXPECT_EQ(addresses(*got), c.kept) << "input: " << c.content;
  }
  // The prefix tells which step failed: a missing file fails on opening, while a directory can be
  // opened but not read.
  EXPECT_THAT(readNodesFromFileV2(dir.path() + "/missing.json").status().message(), StartsWith("open "));
  EXPECT_THAT(readNodesFromFileV2(dir.path()).status().message(), StartsWith("read "));
}

TEST(JsonFileNodePuller, ReturnsTheFileNodesOrFails) {
  struct Case {
    std::string content;  // "-" for no file
    std::string error;    // "" for success
    std::string kept;
    std::string warning;  // a part of the warning, "" for none
  };
  // An empty result has two causes that differ in the log. "[]" is an error of the reader and
  // gives a warning, while a list whose one node has port 0 is read without error, loses that node
  // as a repeat and gives no warning. The caller gets "len(nodes) <= 0" for both.
  const std::vector<Case> cases = {
      {R"([{"ip":"10.0.0.1","port":80},{"ip":"10.0.0.1","port":80},{"ip":"::1","port":81}])", "", "10.0.0.1:80 ::1:81",
       ""},
      {R"([{"ip":"10.0.0.1","port":0}])", "len(nodes) <= 0", "", ""},
      {"[]", "len(nodes) <= 0", "", ":len(nodes) == 0"},
      {"{", "len(nodes) <= 0", "", ":[json.exception.parse_error"},
      {"-", "len(nodes) <= 0", "", ":open "},
  };
  const testing_util::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = c.content == "-" ? dir.path() + "/none.json" : dir.Write("nodes.json", c.content);
    // Declared before the puller, so it is destroyed after it and the puller's logger does not
    // outlast its sink.
    capturedLog log;
    const std::unique_ptr<Puller> p = NewhjsonFileNodePuller(nullptr, log.logger(), path);
    // The count, the retries and the IPv6 family have no effect on a file puller: the first case
    // still returns its IPv4 node.
    const base::Result<std::vector<NodeInSTResp>> got = p->PullRawNode({}, 6, 3, netutil::kIPv6);
    EXPECT_THAT(log.lines(), Contains(HasSubstr("direct mode, read spec from " + path))) << "input: " << c.content;
    const std::string warning = "get node from file(" + path + ") fail " + c.warning;
    if (c.warning.empty()) {
      // Also holds for the node list that ends up empty, so the final error alone does not imply a
      // warning.
      EXPECT_THAT(log.lines(), Each(Not(HasSubstr("get node from file")))) << "input: " << c.content;
    } else {
      EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr(R"("level":"warn")"), HasSubstr(warning))))
          << "input: " << c.content;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error) << "input: " << c.content;
      continue;
    }
    ASSERT_TRUE(got.ok()) << "input: " << c.content << ": " << got.message();
    EXPECT_EQ(addresses(*got), c.kept) << "input: " << c.content;
  }
}

TEST(JsonFileNodePuller, PullTransformsTheNodes) {
  const testing_util::TempDir dir;
  const std::string path = dir.Write("nodes.json", R"([{"sn":"S_1","ip":"10.0.0.1","port":80,"limited_bandwidth":3}])");

  const base::Result<std::vector<Node>> got =
      NewhjsonFileNodePuller(transform::NewNodeTransformer(), {}, path)->Pull({}, 1, 1, {});
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got->size(), 1u);
  // The entry gives neither province nor ISP, and the transformer shows both as Unknown.
  EXPECT_EQ((*got)[0].String(), "SN:S_1, IP:10.0.0.1, Port:80, Province:Unknown, ISP:Unknown");

  // A null transformer makes Pull return an error instead of crashing.
  EXPECT_FALSE(NewhjsonFileNodePuller(nullptr, {}, path)->Pull({}, 1, 1, {}).ok());
  // With a transformer present, the error of the raw pull comes through Pull unchanged.
  EXPECT_EQ(
      NewhjsonFileNodePuller(transform::NewNodeTransformer(), {}, dir.path() + "/none")->Pull({}, 1, 1, {}).message(),
      "len(nodes) <= 0");
}

// The upload dispatch puller against a stand-in service that the
// node-detect endpoint points at.
class TxNodePullerTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::Install(fake_.Settings()); }
  // Without this, later tests would keep sending requests to the address of a fake that is gone.
  void TearDown() override { settings::Install(settings::Defaults()); }

  fakedispatch::FakeDispatch fake_;
  testing_util::FakeHost host_;
};

TEST_F(TxNodePullerTest, SendsTheSignedUploadRequest) {
  host_.Write("/etc/mestra/miner_sn", "ABC_123");
  const std::vector<NodeInSTResp> nodes = {makeNode("10.0.0.1", 9000), makeNode("::1", 9001)};
  fake_.Script(kTxPath, {{200, fakedispatch::TxAnswer(0, "", nodes)}});
  capturedLog log;
  const std::unique_ptr<Puller> p = NewTxNodePuller(nullptr, log.logger(), "", 42);
  // Taken before the pull, so that created_at can be checked against a range instead of an exact
  // second.
  const int64_t before = base::UnixNow();

  const base::Result<std::vector<NodeInSTResp>> got = p->PullRawNode({}, 6, 3, {});

  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(addresses(*got), "10.0.0.1:9000 ::1:9001");
  EXPECT_EQ((*got)[0].LimitedBandwidthMb, 1.5);
  const std::vector<fakedispatch::Request> seen = fake_.Requests();
  // Three attempts were allowed, but the first good answer ends them.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kTxPath);
  const nlohmann::ordered_json& req = seen[0].json;
  // The ordered JSON type keeps the keys as they were sent, so this comparison covers their order
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& item : req.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sn", "job_id", "duration", "bandwidth", "count", "sign", "protocol",
                                            "created_at", "ip_proto", "type", "cross_area"}));
  EXPECT_EQ(req["sn"], "ABC_123");
  // The shape of a random UUID: the third group starts with the version digit 4, the fourth with
  // 8, 9, a or b.
  EXPECT_THAT(req["job_id"].get<std::string>(),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(req["duration"], 42);
  EXPECT_EQ(req["bandwidth"], 100000000);
  EXPECT_EQ(req["count"], 6);
  EXPECT_EQ(req["protocol"], "tcp");
  const int64_t createdAt = req["created_at"].get<int64_t>();
  EXPECT_GE(createdAt, before);
  EXPECT_LE(createdAt, base::UnixNow());
  // The signature is recomputed from the time in the request itself, so both must come from the
  // same clock reading.
  EXPECT_EQ(req["sign"], dispatchcli::GenSign(createdAt));
  // The pull was given a default IpProto, which is sent as "ipv4".
  EXPECT_EQ(req["ip_proto"], "ipv4");
  EXPECT_EQ(req["type"], "not_specific");
  EXPECT_EQ(req["cross_area"], true);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("pull tx with sn (*******)")));
  // The SN and the signature prove the device: the logs never hold them.
  EXPECT_THAT(log.lines(), Each(Not(HasSubstr("ABC_123"))));
  EXPECT_THAT(log.lines(), Each(Not(HasSubstr(req["sign"].get<std::string>()))));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("succeeded and Get 2 Nodes by area")));
}

// No SN file is written here, so the request must carry the default SN.
TEST_F(TxNodePullerTest, FallsBackToTheDefaultSNAndKeepsTheIPFamily) {
  fake_.Script(kTxPath, {{200, fakedispatch::TxAnswer(0, "", {makeNode("::1", 1)})}});
  const base::Result<std::vector<NodeInSTResp>> got =
      NewTxNodePuller(nullptr, {}, "", 1)->PullRawNode({}, 1, 1, netutil::kIPv6);
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].json["sn"], "pelt_x86_no_sn");
  EXPECT_EQ(fake_.Requests()[0].json["ip_proto"], "ipv6");
}

TEST_F(TxNodePullerTest, RetriesBackToBackWithTheSameRequest) {
  const std::string ok = fakedispatch::TxAnswer(0, "", {makeNode("10.0.0.1", 1)});
  const std::string empty = fakedispatch::TxAnswer(0, "", nlohmann::ordered_json::array());
  const std::string refused = fakedispatch::TxAnswer(3, "no", nlohmann::ordered_json::array());
  struct Case {
    int retry;
    std::vector<Answer> answers;
    size_t attempts;
    bool ok;
  };
  // The retry count is clamped, so -1 and 0 make one attempt and 7 makes three. HTTP errors,
  // broken JSON and a refusal code all lead to another attempt. A well-formed answer with no nodes
  // does not: the last case stops after one request, though the second answer holds a node.
  const std::vector<Case> cases = {
      {-1, {{500, ""}}, 1, false},
      {0, {{500, ""}}, 1, false},
      {1, {{500, ""}}, 1, false},
      {2, {{200, refused}}, 2, false},
      {3, {{500, ""}}, 3, false},
      {7, {{500, ""}}, 3, false},
      {3, {{502, ""}, {200, "{"}, {200, ok}}, 3, true},
      {3, {{500, ""}, {200, ok}}, 2, true},
      {3, {{200, empty}, {200, ok}}, 1, false},
  };
  for (const Case& c : cases) {
    // A new service for each case, so its request count starts at zero. Its settings replace those
    // from SetUp and must be in place before the pull.
    fakedispatch::FakeDispatch fake;
    settings::Install(fake.Settings());
    fake.Script(kTxPath, c.answers);
    const base::Result<std::vector<NodeInSTResp>> got =
        NewTxNodePuller(nullptr, {}, "", 1)->PullRawNode({}, 1, c.retry, {});
    const std::vector<fakedispatch::Request> seen = fake.Requests();
    EXPECT_EQ(seen.size(), c.attempts) << "input: retry " << c.retry << ", " << c.answers.size() << " answers";
    // Equal bodies mean that the job ID, the creation time and the signature are made once per
    // pull, not once per attempt.
    for (const fakedispatch::Request& r : seen) EXPECT_EQ(r.body, seen[0].body) << "input: retry " << c.retry;
    EXPECT_EQ(got.ok(), c.ok) << "input: retry " << c.retry;
    if (!c.ok) {
      EXPECT_EQ(got.status().message(), "len(nodes) <= 0") << "input: retry " << c.retry;
    }
  }
}

TEST_F(TxNodePullerTest, AsksThroughTheLineDialer) {
  fake_.Script(kTxPath, {{200, fakedispatch::TxAnswer(0, "", {makeNode("10.0.0.1", 1)})}});
  const base::Result<dialer::Dialer> line = dialer::NewDispatchBindDialer("127.0.0.3", "");
  ASSERT_TRUE(line.ok()) << line.message();

  // The root passed here differs from the fake's address, yet the request must reach the fake: the
  // installed endpoint wins over the argument.
  const base::Result<std::vector<Node>> got =
      NewTxNodePuller(transform::NewNodeTransformer(), {}, "http://127.0.0.1:1", 1)->Pull(*line, 1, 1, {});

  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ((*got)[0].IP, "10.0.0.1");
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].remote_addr, "127.0.0.3");
}

}  // namespace
}  // namespace puller
