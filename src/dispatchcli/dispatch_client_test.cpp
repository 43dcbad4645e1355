/*
 * Runs the client against real sockets on this machine: a scripted fake dispatch service, raw HTTP
 * servers, proxies, a TLS server and a listener that stays silent. The tests check what goes out
 * (body, source address, request line at the proxy) and what comes back (nodes or error text). The
 * fixture installs settings that lead to the fake, so a client must be made after that to pick up
 * its root. A test usually scripts the answer for a path, makes the call, then reads the requests
 * that the fake recorded.
 */
#include "dispatchcli/dispatch_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dialer/bind_dialer.h"
#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "dispatchcli/sign.h"
#include "netutil/listener.h"
#include "settings/settings.h"
#include "testing_util/http_peers.h"
#include "testing_util/program.h"
#include "testing_util/scoped_env.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace dispatchcli {
namespace {

using apitypes::dispatch::SpeedTestRxReq;
using apitypes::dispatch::SpeedTestTxReq;
using fakedispatch::Answer;
using fakedispatch::kRxPath;
using fakedispatch::kTxPath;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The SN follows from the port, 9000 giving "NODE_9000", so nodes with different ports can be told
// apart when lists are compared.
NodeInSTResp makeNode(const std::string& ip, int port, double limit = 0) {
  NodeInSTResp n;
  n.SN = "NODE_" + std::to_string(port);
  n.IP = ip;
  n.Port = port;
  n.Province = apitypes::area::Province{25};
  n.ISP = apitypes::isp::ISP{2};
  n.LimitedBandwidthMb = limit;
  return n;
}

// Leaves Sign empty, so the client has to sign it, and fixes CreatedAt, so a test can work out the
// same signature with GenSign(1700000000). The SN holds <, > and & to exercise the escaping of the
// body.
SpeedTestRxReq rxRequest() {
  SpeedTestRxReq r;
  r.SN = "SN_<a>&b";
  r.JobID = "job-1";
  r.DurationSec = 30;
  r.BandwidthMb = 100000000;
  r.NodeCount = 5;
  r.Protocol = "tcp";
  r.CreatedAt = 1700000000;
  r.TargetType = "minmax";
  r.NodeMaxCount = 5;
  r.Greedy = true;
  r.Type = "host";
  r.Province = "same";
  r.Area = "not_specific";
  return r;
}

// Lists the keys in the order they stand in the text, which ordered_json keeps; plain
// nlohmann::json would sort them.
std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

// Gives each node as text, so that two lists can be compared with EXPECT_EQ and a difference is
// readable. The limit is appended so that a wrong one shows up too.
std::vector<std::string> stringsOf(const NodeList& nodes) {
  std::vector<std::string> out;
  for (const NodeInSTResp& n : nodes) out.push_back(n.String() + " limit " + std::to_string(n.LimitedBandwidthMb));
  return out;
}

// The settings are shared by the whole process, so TearDown puts the defaults back, also after a
// test that installed its own, as the deadline test does. googletest makes a new fixture object
// for each test, so the recorded requests of one test do not reach the next.
class DispatchClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Settings s = fake_.Settings();
    s.dispatch_salt = "t3st5alt0x";
    settings::Install(s);
  }
  void TearDown() override { settings::Install(settings::Defaults()); }

  fakedispatch::FakeDispatch fake_;
};

TEST_F(DispatchClientTest, SpeedtestRxSignsThePostAndReturnsTheNodes) {
  const NodeList nodes = {makeNode("10.0.0.1", 9000, 2.5), makeNode("2001:db8::1", 9001)};
  fake_.Script(kRxPath, {{200, fakedispatch::RxAnswer(0, "ok", nodes)}});
  // The logger's callback writes to these by reference; declared before cli, they outlive it.
  std::vector<std::string> logs;
  std::mutex logMu;
  const DispatchClient cli = NewDispatchClient(common::NewLogger(common::Level::kDebug, [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(logMu);
    logs.emplace_back(line);
  }));
  SpeedTestRxReq req = rxRequest();

  const base::Result<NodeList> got = cli.SpeedtestRx(req, apiset::kSpeedTestRx);

  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(stringsOf(*got), stringsOf(nodes));
  EXPECT_EQ(req.Sign, GenSign(1700000000)) << "the caller sees the signature";
  const std::vector<fakedispatch::Request> seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kRxPath);
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The bytes sent carry the escapes, while the parsed JSON below gives the plain SN back:
  // escaping changes the spelling and not the value.
  EXPECT_THAT(seen[0].body, HasSubstr(R"("sn":"SN_\u003ca\u003e\u0026b")"));
  EXPECT_THAT(seen[0].body, Not(HasSubstr("<")));
  EXPECT_EQ(seen[0].json["sn"], "SN_<a>&b");
  // Compared as vectors, so the order of the keys counts and not just which ones are there.
  EXPECT_EQ(keysOf(seen[0].json), (std::vector<std::string>{"sn", "job_id", "duration", "bandwidth", "count", "sign",
                                                            "protocol", "created_at", "target_type", "min_count",
                                                            "max_count", "greedy", "type", "province", "area"}));
  // The signature has to fit the created_at of the same body, since that is the pair the service
  // receives.
  EXPECT_EQ(seen[0].json["sign"], GenSign(seen[0].json["created_at"].get<int64_t>()));
  // The SN and the signature prove the device: logged masked.
  EXPECT_THAT(logs, Contains(HasSubstr(R"("msg":"req of api=speed_test_rx","req":{"sn":"********","job_id":"job-1")")));
  EXPECT_THAT(logs, Each(Not(HasSubstr(seen[0].json["sign"].get<std::string>()))));
  // The answer is logged inside the msg string, so its quotes appear with backslashes; the request
  // above is a JSON field of its own and has none.
  EXPECT_THAT(logs, Contains(HasSubstr(R"("msg":"resp of api=speed_test_rx: {\"code\":0,)")));
}

// A service that takes the connection and never answers holds the caller
// until its deadline and no longer; a request begun after the deadline
// fails at once.
TEST_F(DispatchClientTest, DeadlineEndsARequestThatGetsNoAnswer) {
  // Never accepts: the kernel completes the handshake, nobody answers.
  const base::Result<std::unique_ptr<netutil::Listener>> silent = netutil::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(silent.ok()) << silent.message();
  // Starts from the installed settings, so that only the root changes and the rest of the
  // fixture's values stay. It must come before the client is made, which reads the root then.
  settings::Settings s = settings::Current();
  s.dispatch_root = "http://" + (*silent)->Addr();
  settings::Install(s);
  DispatchClient cli = NewDispatchClient(common::NewLogger(common::Level::kError, [](std::string_view) {}));
  // With 1500 ms the request starts and is cut off while it waits; with -1 ms the deadline is
  // already past, and the call fails before a connection is tried. The same client serves both,
  // the second SetDeadline replacing the first.
  for (const auto left : {std::chrono::milliseconds(1500), std::chrono::milliseconds(-1)}) {
    const auto start = std::chrono::steady_clock::now();
    cli.SetDeadline(start + left);
    SpeedTestRxReq req = rxRequest();
    const base::Result<NodeList> got = cli.SpeedtestRx(req, apiset::kSpeedTestRx);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.ok()) << "input: " << left.count();
    // Allows two seconds of slack: 3.5 s for the first case and 2 s for the second, where max
    // turns -1 into 0.
    EXPECT_LT(took, std::max(left, std::chrono::milliseconds(0)) + std::chrono::seconds(2)) << "input: " << left.count();
    if (left.count() < 0) {
      EXPECT_EQ(got.message(), "send request failed: deadline exceeded");
    } else {
      // At least 1400 ms must have passed, which shows that the deadline ended the request and not
      // an early connect error.
      EXPECT_GE(took, left - std::chrono::milliseconds(100)) << got.message();
    }
  }
}

TEST_F(DispatchClientTest, SpeedtestTxSendsOnlyTheKeysItHas) {
  fake_.Script("/v1/handle/gravlor/bandwidth/testing/list",
               {{200, fakedispatch::RxAnswer(0, "", {makeNode("::1", 1)})}});
  const DispatchClient cli = NewDispatchClient({});
  SpeedTestTxReq req;
  req.JobID = "job-2";
  req.Sign = "preset";
  req.IpProto = "ipv6";

  const base::Result<NodeList> got = cli.SpeedtestTx(req, "speed_test");

  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->size(), 1u);
  // A signature set by the caller is left alone, and the body below carries the same one.
  EXPECT_EQ(req.Sign, "preset");
  const std::vector<fakedispatch::Request> seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The whole body is compared: sn, duration, protocol, created_at and type go out as "" or 0
  // although they were never set, and a key beyond these eight would fail the test.
  EXPECT_EQ(
      seen[0].body,
      R"({"sn":"","job_id":"job-2","duration":0,"sign":"preset","protocol":"","created_at":0,"ip_proto":"ipv6","type":""})");
}

TEST_F(DispatchClientTest, RefusesRequestsItCannotSend) {
  const DispatchClient cli = NewDispatchClient({});
  SpeedTestRxReq noJob = rxRequest();
  noJob.JobID.clear();
  SpeedTestTxReq noJobTx;
  SpeedTestRxReq unknownAPI = rxRequest();

  EXPECT_EQ(cli.SpeedtestRx(noJob, apiset::kSpeedTestRx).message(), "must give jobid of req");
  // The job check comes before the signing, so a refused request is left as it was.
  EXPECT_EQ(noJob.Sign, "");
  EXPECT_EQ(cli.SpeedtestTx(noJobTx, apiset::kSpeedTestRx).message(), "must give jobid of req");
  EXPECT_EQ(cli.SpeedtestRx(unknownAPI, "nope").message(), "not support api=nope of http");
  // The empty job does not stop SpeedTestTx, which has no job check, so the call gets as far as
  // the API lookup and fails there.
  EXPECT_EQ(cli.SpeedTestTx(noJobTx, "").message(), "not support api= of http");
  EXPECT_TRUE(fake_.Requests().empty());
}

// Gives each answer to both calls, which read different parts of it: SpeedtestRx takes "node_list"
// and SpeedTestTx takes "result"."data". The download answer therefore yields 2 and 0 nodes, the
// upload answer 0 and 2.
TEST_F(DispatchClientTest, ReadsEveryAnswerShape) {
  struct Case {
    std::string name;
    Answer answer;
    std::string rx_error;  // regex of SpeedtestRx's error; "" for success
    size_t rx_nodes;
    std::string tx_error;  // the same for SpeedTestTx
    size_t tx_nodes;
  };
  // The braces make a JSON array here. nlohmann would make an object only if each element were
  // itself an array of two whose first item is a string.
  const nlohmann::ordered_json two = {makeNode("10.0.0.1", 1), makeNode("10.0.0.2", 2)};
  // Where "code" is absent the calls differ: SpeedtestRx fails with -1, SpeedTestTx succeeds with
  // no nodes. MatchesRegex has to match the whole message, so "code:-1 errmsg:" also says that
  // nothing follows. In the mistyped answer each call stumbles over the wrong type in its own
  // part, "port" for one and "ip" for the other.
  const std::vector<Case> cases = {
      {"download answer", {200, fakedispatch::RxAnswer(0, "", two)}, "", 2, "", 0},
      {"upload answer", {200, fakedispatch::TxAnswer(0, "", two)}, "", 0, "", 2},
      {"code 0, empty list", {200, R"({"code":0,"node_list":[]})"}, "", 0, "", 0},
      {"no code", {200, R"({"message":"busy","node_list":[]})"}, "code:-1 errmsg:busy", 0, "", 0},
      {"empty object", {200, "{}"}, "code:-1 errmsg:", 0, "", 0},
      {"service error",
       {200, R"({"code":7,"message":"denied","node_list":[]})"},
       "code:7 errmsg:denied",
       0,
       "code:7 errmsg:denied",
       0},
      {"bad gateway",
       {502, fakedispatch::RxAnswer(0, "", two)},
       "http code 502: 502 Bad Gateway",
       0,
       "http code 502: 502 Bad Gateway",
       0},
      {"not found", {404, ""}, "http code 404: 404 Not Found", 0, "http code 404: 404 Not Found", 0},
      {"no content", {204, ""}, "marshal resp failed: .*, body: ", 0, "marshal resp failed: .*, body: ", 0},
      {"not JSON",
       {200, "<html>"},
       "marshal resp failed: .*parse error.*, body: <html>",
       0,
       "marshal resp failed: .*parse error.*, body: <html>",
       0},
      {"mistyped node",
       {200, R"({"code":0,"node_list":[{"port":"80"}],"result":{"data":[{"ip":1}]}})"},
       "marshal resp failed: .*\"port\".*",
       0,
       "marshal resp failed: .*\"ip\".*",
       0},
  };
  const DispatchClient cli = NewDispatchClient({});
  for (const Case& c : cases) {
    fake_.Script(kRxPath, {c.answer});
    fake_.Script(kTxPath, {c.answer});
    SpeedTestRxReq rx = rxRequest();
    const base::Result<NodeList> rxGot = cli.SpeedtestRx(rx, apiset::kSpeedTestRx);
    // An empty request will do, since SpeedTestTx neither checks the job nor signs.
    const base::Result<NodeList> txGot = cli.SpeedTestTx(SpeedTestTxReq{}, apiset::kNewSpeedTestTx);
    if (c.rx_error.empty()) {
      ASSERT_TRUE(rxGot.ok()) << "input: " << c.name << ": " << rxGot.message();
      EXPECT_EQ(rxGot->size(), c.rx_nodes) << "input: " << c.name;
    } else {
      EXPECT_THAT(rxGot.status().message(), MatchesRegex(c.rx_error)) << "input: " << c.name;
    }
    if (c.tx_error.empty()) {
      ASSERT_TRUE(txGot.ok()) << "input: " << c.name << ": " << txGot.message();
      EXPECT_EQ(txGot->size(), c.tx_nodes) << "input: " << c.name;
    } else {
      EXPECT_THAT(txGot.status().message(), MatchesRegex(c.tx_error)) << "input: " << c.name;
    }
  }
}

// Over HTTP/2 no reason phrase comes, and an HTTP/1 server may leave it
// out: the error then names the standard one.
TEST_F(DispatchClientTest, NamesTheStatusWhenTheAnswerHasNoPhrase) {
  struct Case {
    std::string status_line;
    std::string error;
  };
  // A phrase sent by the server is kept, even an unusual one. Without one, or with only a space
  // after the code, the standard phrase is filled in; 599 has no standard phrase, so the number
  // stands alone.
  const std::vector<Case> cases = {
      {"HTTP/1.1 502", "http code 502: 502 Bad Gateway"},
      {"HTTP/1.1 503 ", "http code 503: 503 Service Unavailable"},
      {"HTTP/1.1 503 Come Back Later", "http code 503: 503 Come Back Later"},
      {"HTTP/1.1 599", "http code 599: 599"},
  };
  for (const Case& c : cases) {
    // The zero length and the close make the answer complete at once, so the status line alone
    // decides the error.
    const testing_util::RawHttpServer server(c.status_line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const DispatchClient cli = NewDispatchClientWithDialer({}, server.Url(""), {});
    SpeedTestRxReq req = rxRequest();
    EXPECT_EQ(cli.SpeedtestRx(req, apiset::kSpeedTestRx).message(), c.error) << "input: " << c.status_line;
  }
}

TEST_F(DispatchClientTest, LeavesThroughTheDialer) {
  fake_.Script(kTxPath, {{200, fakedispatch::TxAnswer(0, "", {makeNode("10.0.0.1", 1)})}});
  struct Case {
    std::string ip, nic;
    std::string error;        // prefix; "" for success
    std::string remote_addr;  // as the service sees the client
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", "", "", "127.0.0.2"},
      {"", "lo", "", "127.0.0.1"},
      {"", "nosuchnic0", "send request failed: ", ""},
  };
  for (const Case& c : cases) {
    base::Result<dialer::Dialer> d = dialer::NewDispatchBindDialer(c.ip, c.nic);
    ASSERT_TRUE(d.ok()) << "input: " << c.ip << c.nic << ": " << d.message();
    // The empty root selects the default one from the settings, which here leads to the fake.
    const DispatchClient cli = NewDispatchClientWithDialer({}, "", *d);
    // The fake keeps its requests across the cases, so a failed call is checked by the count
    // staying the same.
    const size_t before = fake_.Requests().size();
    const base::Result<NodeList> got = cli.SpeedTestTx(SpeedTestTxReq{}, apiset::kNewSpeedTestTx);
    if (!c.error.empty()) {
      EXPECT_THAT(got.status().message(), StartsWith(c.error)) << "input: " << c.ip << c.nic;
      EXPECT_EQ(fake_.Requests().size(), before) << "input: " << c.ip << c.nic;
      continue;
    }
    ASSERT_TRUE(got.ok()) << "input: " << c.ip << c.nic << ": " << got.message();
    EXPECT_EQ(fake_.Requests().back().remote_addr, c.remote_addr) << "input: " << c.ip << c.nic;
  }
}

// A host that reaches the dispatch service only through a proxy names it in
// the environment. The proxy here sends every request to the fake service,
// whatever host it names; the connection to it still comes from the
// client's dialer.
TEST_F(DispatchClientTest, GoesThroughTheProxyOfTheEnvironment) {
  fake_.Script(kRxPath, {{200, fakedispatch::RxAnswer(0, "", {makeNode("10.0.0.1", 1)})}});
  const testing_util::HttpProxy proxy(fake_.Root().substr(std::string("http://").size()));
  // No TLS service here: this proxy's tunnels lead nowhere, and it hangs up.
  const fakedispatch::ClosedPort closed;
  const testing_util::HttpProxy refusing(closed.Address());
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    // A reference, since several cases share a proxy and its recorded requests are read after the
    // call.
    const testing_util::HttpProxy& via;
    Env env;
    std::string root;
    std::string bind_ip;  // the dialer's local address; "" for no dialer
    std::string proxied;  // the request line the proxy got; "" for none
    std::string error;    // how the error starts; "" for success
  };
  // Plain HTTP reaches a proxy with the full URL in the request line, while https first asks for a
  // tunnel with CONNECT, as in the HTTPS_PROXY case. Names under .invalid are reserved and do not
  // resolve, so these calls can succeed only if the proxy was used.
  const std::string forwarded = std::string("POST http://dispatch.invalid:8080") + kRxPath + " HTTP/1.1";
  const std::vector<Case> cases = {
      {"http_proxy", proxy, {{"http_proxy", proxy.Url()}}, "http://dispatch.invalid:8080", "", forwarded, ""},
      {"http_proxy, bound dialer", proxy, {{"http_proxy", proxy.Url()}}, "http://dispatch.invalid:8080",
       "127.0.0.2", forwarded, ""},
      {"all_proxy", proxy, {{"all_proxy", proxy.Url()}}, "http://dispatch.invalid:8080", "", forwarded, ""},
      {"HTTPS_PROXY", refusing, {{"HTTPS_PROXY", refusing.Url()}}, "https://dispatch.invalid", "",
       "CONNECT dispatch.invalid:443 HTTP/1.1", "send request failed: "},
      {"no_proxy", proxy, {{"http_proxy", proxy.Url()}, {"no_proxy", "127.0.0.1"}}, fake_.Root(), "", "", ""},
  };
  for (const Case& c : cases) {
    // Holds the changed variables until the end of the case, since libcurl reads them while the
    // transfer is set up and not when the client is made. The eight names are cleared first, so
    // that proxy settings of the machine running the test have no influence; only then are those
    // of the case set.
    std::vector<std::unique_ptr<testing_util::ScopedEnv>> env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env.push_back(std::make_unique<testing_util::ScopedEnv>(name, std::nullopt));
    }
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<testing_util::ScopedEnv>(name, value));
    base::Result<dialer::Dialer> d = dialer::NewDispatchBindDialer(c.bind_ip, "");
    ASSERT_TRUE(d.ok()) << "input: " << c.name << ": " << d.message();
    // The proxy's list grows from case to case, so the checks below look at what this call added:
    // nothing for no_proxy, one request otherwise.
    const size_t before = c.via.Requests().size();
    const DispatchClient cli = NewDispatchClientWithDialer({}, c.root, *d);
    SpeedTestRxReq req = rxRequest();

    const base::Result<NodeList> got = cli.SpeedtestRx(req, apiset::kSpeedTestRx);

    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << "input: " << c.name << ": " << got.message();
    } else {
      EXPECT_THAT(got.status().message(), StartsWith(c.error)) << "input: " << c.name;
    }
    const std::vector<testing_util::HttpProxy::Request> proxied = c.via.Requests();
    if (c.proxied.empty()) {
      EXPECT_EQ(proxied.size(), before) << "input: " << c.name;
      continue;
    }
    ASSERT_EQ(proxied.size(), before + 1) << "input: " << c.name;
    EXPECT_EQ(proxied.back().line, c.proxied) << "input: " << c.name;
    // The source address seen by the proxy shows that the dialer's binding also holds for the
    // connection to the proxy.
    EXPECT_EQ(proxied.back().client, c.bind_ip.empty() ? "127.0.0.1" : c.bind_ip) << "input: " << c.name;
  }
}

TEST_F(DispatchClientTest, ReportsTransportFailures) {
  fake_.Script(kRxPath, {{200, fakedispatch::RxAnswer(0, "", {makeNode("10.0.0.1", 1)})}});
  const fakedispatch::ClosedPort closed;
  DispatchClient cli = NewDispatchClientWithDialer({}, "http://" + closed.Address(), {});
  SpeedTestRxReq req = rxRequest();
  EXPECT_THAT(cli.SpeedtestRx(req, apiset::kSpeedTestRx).message(), StartsWith("send request failed: "));

  // The same client works again once its root is replaced. The failed call above has already
  // signed req, so this one sends that signature.
  cli.SetDomain(fake_.Root());
  EXPECT_TRUE(cli.SpeedtestRx(req, apiset::kSpeedTestRx).ok());
}

TEST_F(DispatchClientTest, VerifiesTheServerCertificate) {
  const testing_util::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem";
  const std::string key = dir.path() + "/key.pem";
  const testing_util::ProgramRun made = testing_util::RunProgram(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
       "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  // Would give a good answer on whatever path is posted to, so a client that skipped the
  // verification would succeed and the checks below would fail.
  server.Post(R"(/.*)", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(fakedispatch::RxAnswer(0, "", nlohmann::ordered_json::array()), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // Waits until the server runs, so that the stop below comes after its start.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return server.is_running(); }));

  const DispatchClient cli = NewDispatchClientWithDialer({}, "https://127.0.0.1:" + std::to_string(port), {});
  SpeedTestRxReq req = rxRequest();
  const std::string error = cli.SpeedtestRx(req, apiset::kSpeedTestRx).message();
  server.stop();
  // Joined before the checks, as a std::thread destroyed while still joinable ends the process.
  serving.join();

  EXPECT_THAT(error, StartsWith("send request failed: "));
  EXPECT_THAT(error, HasSubstr("certificate"));
}

// One const client is shared by eight threads. Each makes its own request object, because
// SpeedtestRx writes the signature into it.
TEST_F(DispatchClientTest, ServesManyThreadsAtOnce) {
  fake_.Script(kRxPath, {{200, fakedispatch::RxAnswer(0, "", {makeNode("10.0.0.1", 1)})}});
  const DispatchClient cli = NewDispatchClient({});
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element, so no lock is needed, and
  // the vector is not read until they are joined.
  std::vector<std::string> errors(8);
  for (size_t i = 0; i < errors.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      SpeedTestRxReq req = rxRequest();
      errors[i] = cli.SpeedtestRx(req, apiset::kSpeedTestRx).status().message();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(errors, Each(""));
  // Each of the eight calls must have reached the fake as a request of its own.
  EXPECT_EQ(fake_.Requests().size(), errors.size());
}

}  // namespace
}  // namespace dispatchcli
