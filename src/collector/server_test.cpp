/*
 * Tests the collector from outside: most start a real server on loopback over a fresh database
 * file, send it HTTP, and check the status, the body and what the store then holds. The fixture's
 * Start builds database, store, server and client in that order, and a test sets its config and
 * clock before calling it. RawClient sends what a proper HTTP library would not, such as broken
 * framing or headers that never end. One test runs against a PostgreSQL server that it stops and
 * starts. The last ones call the JSON writers and the allow list directly, with no server.
 */
#include "collector/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "collector/postgres_cluster.h"
#include "collector/test_records.h"
#include "base/file.h"
#include "collector/encode.h"
#include "testing_util/temp_dir.h"

namespace collector {
namespace {

constexpr char kPath[] = "/report";

using Clock = std::chrono::steady_clock;

// A client that writes requests byte by byte, as a hostile one does.
class RawClient {
 public:
  // Connects at once and blocks until that is settled. A constructor cannot use ASSERT, so the
  // outcome is kept in connected_ for the test to assert before it sends.
  explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawClient() { close(fd_); }
  // The destructor closes fd_, so a copy would close the same number twice, perhaps after another
  // socket had taken it.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // False once the server has gone.
  bool Send(const std::string& text) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the whole test program. The first send after a close may still succeed, since the reset
    // comes back only in reply to it; a caller that waits for the close has to send again.
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Ends only the sending side: the server sees the end of input, while its answer can still be
  // read.
  void HalfClose() { shutdown(fd_, SHUT_WR); }
  // What the server sends until it closes, waiting up to `limit`; nullopt
  // when it is still open then.
  std::optional<std::string> ReadToClose(std::chrono::milliseconds limit) {
    std::string got;
    // One point in time for the whole read, so a server that sends a little now and then cannot
    // stretch the limit.
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The check for time left comes first, because poll takes a negative timeout as no limit at
      // all.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // A close without a single byte gives an empty string, which is not nullopt: tests tell a
      // dropped connection from an open one by this.
      if (n <= 0) return got;  // closed or reset
      got.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The status of an answer as ReadToClose gives it; 0 for none.
int StatusOf(const std::optional<std::string>& answer) {
  // The prefix is nine characters long, so the three digits of the status start at index 9:
  // "HTTP/1.1 413 ..." gives 413.
  if (!answer || !answer->starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer->substr(9, 3));
}

// A collector on loopback over an SQLite file, and a client for it.
class ServerTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT needs that. The report path and the clock are set here, over
  // whatever the test's config held. A second call in one test opens the same file again and
  // replaces the store, so the old server has to be gone by then.
  void Start(ServerConfig config = {}) {
    auto db = OpenDatabase(dir_.path() + "/collector.db");
    ASSERT_TRUE(db.ok()) << db.message();
    auto store = Store::Open(std::move(*db));
    ASSERT_TRUE(store.ok()) << store.message();
    store_ = std::move(*store);
    config.ingest_path = kPath;
    // Reads now_ at each call. A test that wants another time sets it before Start, before a
    // server thread can read it.
    config.now = [this] { return now_; };
    server_ = std::make_unique<Server>(*store_, config, common::Logger());
    ASSERT_TRUE(server_->Start().ok());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  httplib::Result Post(const std::string& body) { return client_->Post(kPath, body, ""); }

  std::string Report(const std::vector<types::ExternalNicInfo>& records) {
    return types::MarshalReport(records).value();
  }

  size_t Stored() {
    // A read that fails counts as 0, so a check for a larger number also shows that the store
    // still answers.
    const auto records = store_->LastRecords("");
    return records.ok() ? records->size() : 0;
  }

  nlohmann::json GetJson(const std::string& path) {
    const httplib::Result res = client_->Get(path);
    // ADD_FAILURE rather than ASSERT, which cannot leave a function that returns a value. The test
    // goes on with a null JSON value of size 0, so callers assert the size before they index.
    if (!res || res->status != 200) ADD_FAILURE() << path << ": " << (res ? res->body : "no answer");
    return res && res->status == 200 ? nlohmann::json::parse(res->body) : nlohmann::json();
  }

  // Members are destroyed in reverse order: the client first, then the server, then the store it
  // was given, and last the directory with the database file.
  testing_util::TempDir dir_;
  int64_t now_ = 1000;  // the collector's clock; the records' times lie before it
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

// The cases share one store and run in order. The first leaves two lines, and each later one must
// leave exactly those two, whether it is refused or empty.
TEST_F(ServerTest, StoresWholeReportsAndRefusesTheRest) {
  ServerConfig config;
  config.max_body = 8000;
  Start(config);
  nlohmann::ordered_json partial = nlohmann::ordered_json::parse(Report({LineRecord("SN9", "ppp0", "tx", 100),
                                                                         LineRecord("SN9", "ppp1", "tx", 100)}));
  // Only the second record is broken, and the message counts from 0, hence "record 1". The first
  // one is whole, so a count still at 2 shows that a report is stored entirely or not at all.
  partial[1].erase("abw");
  // 1000 + 2 * 86400 = 173800, the "et" that the expected message names; it lies two days ahead,
  // where one is allowed.
  const types::ExternalNicInfo future = LineRecord("SN9", "ppp1", "tx", now_ + 2 * 86400);
  const std::string oversized = Report(std::vector<types::ExternalNicInfo>(20, LineRecord("SN9", "ppp0", "tx", 1)));
  // Guards the case itself: if records got shorter, the body might fit the limit and no longer
  // test it.
  ASSERT_GT(oversized.size(), config.max_body);
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string reason;
    size_t stored;  // lines in the store after the POST
  } cases[] = {
      {"good", Report({LineRecord("SN1", "ppp0", "tx", 100), LineRecord("SN1", "ppp1", "rx", 100)}), 200, "", 2},
      {"none", "null", 200, "", 2},
      {"malformed", "[{\"id\":", 400, "not JSON", 2},
      {"not an array", "{}", 400, "expected an array", 2},
      {"partial", partial.dump(), 400, "record 1: missing \"abw\"", 2},
      {"oversized", oversized, 413, "body over 8000 bytes", 2},
      {"from the future", Report({LineRecord("SN9", "ppp0", "tx", 100), future}), 400,
       "record 1: \"et\" 173800 is more than a day in the future", 2},
  };
  for (const auto& c : cases) {
    const httplib::Result res = Post(c.body);
    ASSERT_TRUE(res) << "input: " << c.name;
    EXPECT_EQ(res->status, c.status) << "input: " << c.name << "\nbody: " << res->body;
    // An empty reason is found in any body, so the cases answered with 200 leave the body
    // unchecked.
    EXPECT_NE(res->body.find(c.reason), std::string::npos) << "input: " << c.name << "\nbody: " << res->body;
    EXPECT_EQ(Stored(), c.stored) << "input: " << c.name;
  }
}

// Senders like curl name a form type; the body is still the report.
TEST_F(ServerTest, TakesTheBodyWhateverTypeItNames) {
  Start();
  std::vector<types::ExternalNicInfo> records;
  // Each record has its own NIC, so that thirty lines can be counted below, and together they take
  // the body past the 8192 bytes asserted next.
  for (int i = 0; i < 30; ++i) records.push_back(LineRecord("SN1", "ppp" + std::to_string(i), "tx", 100));
  const std::string body = Report(records);
  ASSERT_GT(body.size(), 8192u);
  const httplib::Result res = client_->Post(kPath, body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Stored(), 30u);
}

TEST_F(ServerTest, LimitsRequestsPerSource) {
  ServerConfig config;
  config.per_minute = 2;
  Start(config);
  EXPECT_EQ(Post("null")->status, 200);
  EXPECT_EQ(Post("null")->status, 200);
  EXPECT_EQ(Post("null")->status, 429);
}

// Dropped on connecting: the request is never read, and never answered.
TEST_F(ServerTest, DropsSourcesOutsideTheAllowList) {
  ServerConfig config;
  config.allow = AllowList::Parse("10.0.0.0/8").value();
  Start(config);
  // Connecting works even for a source that is not allowed, since the kernel completes the
  // handshake before the server sees the connection. The refusal shows only in the close that
  // follows.
  RawClient raw(server_->port());
  ASSERT_TRUE(raw.connected());
  // The result is not checked: the server may have closed before the request is written.
  raw.Send("POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnull");
  EXPECT_EQ(raw.ReadToClose(std::chrono::seconds(5)), "");
  // A Result is false only when no response came at all; a 403 would make it true and fail this
  // check.
  EXPECT_FALSE(client_->Get("/api/hosts"));
}

// What hostile or broken senders send, with the answer due: none of it is
// stored, and none of it holds the server.
TEST_F(ServerTest, RefusesHostileRequests) {
  ServerConfig config;
  config.max_body = 8000;
  // A body that never ends is cut off at the deadline.
  config.deadline = std::chrono::seconds(1);
  Start(config);
  const std::string record = Report({LineRecord("SN1", "ppp0", "tx", 100)});
  // Two limits, tested apart: 101 tiny headers come to about 900 bytes and test the number, while
  // 40 headers of 1000 characters each pass 40000 bytes and test the size.
  std::string many_headers;
  for (int i = 0; i < 101; ++i) many_headers += "X-" + std::to_string(i) + ": 1\r\n";
  std::string big_headers;
  for (int i = 0; i < 40; ++i) big_headers += "X-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  // One chunk: its length in hex, then the data, each closed by a line break. 9000 spaces start
  // with 2328. The zero chunk that ends a body is not added, so a case without it stays
  // unfinished.
  const auto chunk = [](const std::string& data) {
    return base::Sprintf("%zx\r\n", data.size()) + data + "\r\n";
  };
  const std::string post = std::string("POST ") + kPath + " HTTP/1.1\r\nHost: x\r\n";
  // The first two cases carry a whole, valid record in a frame that is never completed. A server
  // that took the end of input for the end of the body would store it, and the Stored check in the
  // loop would show that.
  const struct {
    const char* name;
    std::string request;  // the sender then half-closes
    int status;           // 0: closed without an answer
  } cases[] = {
      {"chunked without its last chunk", post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(record), 0},
      {"cut short of its length",
       post + "Content-Length: " + std::to_string(record.size() + 10) + "\r\n\r\n" + record, 0},
      {"chunked over the limit", post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(std::string(9000, ' ')) + "0\r\n\r\n",
       413},
      {"too many headers", "GET /api/hosts HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", 431},
      {"headers too large", "GET /api/hosts HTTP/1.1\r\nHost: x\r\n" + big_headers + "\r\n", 431},
      {"request line without end", "GET /" + std::string(100000, 'a'), 414},
  };
  for (const auto& c : cases) {
    RawClient raw(server_->port());
    ASSERT_TRUE(raw.connected());
    // The result is ignored, since the server may answer and close before it has taken all 100000
    // bytes of the longest case.
    raw.Send(c.request);
    raw.HalfClose();
    // Five seconds leave ample room beyond the deadline of one second, so nullopt here means that
    // the server did not let go.
    const std::optional<std::string> answer = raw.ReadToClose(std::chrono::seconds(5));
    ASSERT_TRUE(answer) << "input: " << c.name << ": still open";
    EXPECT_EQ(StatusOf(answer), c.status) << "input: " << c.name << "\n" << answer->substr(0, 200);
    EXPECT_EQ(Stored(), 0u) << "input: " << c.name;
  }
}

// The tool's POST names no origin; a browser's cross-site POST always does.
TEST_F(ServerTest, RefusesReportsFromWebPages) {
  Start();
  // The record is a good one, so only the Origin header can cause the refusal. The body goes as
  // text/plain, a type that a page may post to another site without the browser asking that site
  // first.
  const httplib::Headers from_page = {{"Origin", "https://evil.example"}};
  const httplib::Result res = client_->Post(kPath, from_page, Report({LineRecord("SN1", "ppp0", "tx", 100)}),
                                            "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(Stored(), 0u);
}

// With a read token, every read needs it, as a bearer token or as a
// browser's basic-auth password; the tool's POST needs nothing.
TEST_F(ServerTest, ReadsNeedTheTokenWhenOneIsSet) {
  ServerConfig config;
  config.read_token = "s3cret-token";
  Start(config);
  // Sent without credentials, although a token is set: the report path must stay open to the tool.
  ASSERT_EQ(Post(Report({LineRecord("SN1", "ppp0", "tx", 100)}))->status, 200);
  // One wrong token differs only in its last letter's case and another is a mere prefix, so a
  // comparison that ignores case or stops early would let them in. With basic auth only the
  // password counts; the user name may be anything.
  const struct {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no credentials", {}, 401},
      {"the bearer token", {{"Authorization", "Bearer s3cret-token"}}, 200},
      {"another bearer token", {{"Authorization", "Bearer s3cret-tokeN"}}, 401},
      {"a prefix of the token", {{"Authorization", "Bearer s3cret"}}, 401},
      {"basic auth with the token", {httplib::make_basic_authentication_header("anyone", "s3cret-token")}, 200},
      {"basic auth with another password", {httplib::make_basic_authentication_header("anyone", "guess")}, 401},
  };
  for (const auto& c : cases) {
    // The page, two API paths and the metrics, so that each kind of read is shown to ask for the
    // token.
    for (const char* path : {"/", "/api/hosts", "/api/lines", "/metrics"}) {
      const httplib::Result res = client_->Get(path, c.headers);
      ASSERT_TRUE(res) << c.name << " " << path;
      EXPECT_EQ(res->status, c.status) << c.name << " " << path;
      if (c.status == 401) {
        // The challenge says Basic because that makes a browser ask for a password, which is where
        // a person enters the token.
        EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"speedtest-collector\"") << c.name;
      }
    }
  }
}

// Behind a trusted proxy, the source is the client the proxy names last;
// from any other peer the header is nobody's word.
TEST_F(ServerTest, TakesTheSourceFromATrustedProxyOnly) {
  const struct {
    const char* name;
    const char* allow;
    const char* trusted;
    const char* forwarded;  // null: no header
    int status;
  } cases[] = {
      {"forwarded from an allowed client", "10.0.0.0/8", "127.0.0.1", "192.0.2.1, 10.1.2.3", 200},
      {"forwarded from another client", "10.0.0.0/8", "127.0.0.1", "10.1.2.3, 192.0.2.9", 403},
      {"the proxy's own request", "10.0.0.0/8", "127.0.0.1", nullptr, 403},
      {"a header that names no address", "10.0.0.0/8", "127.0.0.1", "unknown", 403},
      {"a header from a peer that is no proxy", "127.0.0.1", "", "192.0.2.9", 200},
  };
  for (const auto& c : cases) {
    ServerConfig config;
    config.allow = AllowList::Parse(c.allow).value();
    // An empty AllowList allows every address, as AllowListTest shows, yet an empty list of
    // proxies must trust none. The last case rests on that: its header names an address outside
    // the allow list, and the answer is still 200.
    config.trusted_proxies = AllowList::Parse(c.trusted).value();
    Start(config);
    httplib::Headers headers;
    if (c.forwarded != nullptr) headers.emplace("X-Forwarded-For", c.forwarded);
    const httplib::Result read = client_->Get("/api/hosts", headers);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->status, c.status) << c.name;
    const httplib::Result post = client_->Post(kPath, headers, Report({LineRecord("SN1", "ppp0", "tx", 100)}), "");
    ASSERT_TRUE(post) << c.name;
    EXPECT_EQ(post->status, c.status) << c.name;
    // The server goes before the next Start replaces the store that it was given.
    server_.reset();
  }
}

// The report path is a path, not a pattern.
TEST(ServerPathTest, MatchesTheReportPathLiterally) {
  // Builds its server by hand, because the fixture's Start would overwrite ingest_path.
  testing_util::TempDir dir;
  auto db = OpenDatabase(dir.path() + "/collector.db");
  ASSERT_TRUE(db.ok()) << db.message();
  auto store = Store::Open(std::move(*db));
  ASSERT_TRUE(store.ok()) << store.message();
  ServerConfig config;
  // Read as a regular expression, the dot would match the X of "/repXrt(", and the open
  // parenthesis would make the pattern invalid. Taken literally, only the first case matches.
  config.ingest_path = "/rep.rt(";
  config.now = [] { return int64_t{1000}; };
  Server server(**store, config, common::Logger());
  ASSERT_TRUE(server.Start().ok());
  httplib::Client client("127.0.0.1", server.port());
  const std::string body = types::MarshalReport({LineRecord("SN1", "ppp0", "tx", 100)}).value();
  const struct {
    const char* path;
    int status;
  } cases[] = {{"/rep.rt(", 200}, {"/repXrt(", 404}, {"/rep.rt", 404}, {"/rep.rt((", 404}};
  for (const auto& c : cases) {
    const httplib::Result res = client.Post(c.path, body, "");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
}

// A database that fails is the operator's to read about in the log; a
// client hears only that it failed.
TEST_F(ServerTest, AnswersAFailingDatabaseWithoutItsWords) {
  Start();
  ASSERT_EQ(Post(Report({LineRecord("SN1", "ppp0", "tx", 100)}))->status, 200);
  // A second connection to the same file removes a table beneath the running server, so its next
  // queries fail while the file itself still opens.
  auto other = OpenDatabase(dir_.path() + "/collector.db");
  ASSERT_TRUE(other.ok()) << other.message();
  ASSERT_TRUE((*other)->Exec("DROP TABLE lines", {}).ok());
  for (const char* path : {"/api/lines", "/api/hosts", "/metrics"}) {
    const httplib::Result res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 500) << path;
    EXPECT_EQ(res->body, "the database failed; the collector's log says why\n") << path;
  }
  const httplib::Result post = Post(Report({LineRecord("SN1", "ppp0", "tx", 200)}));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 500);
  // The database's own message would name the missing table, so the word "lines" in the body would
  // mean that the message had leaked to the client.
  EXPECT_EQ(post->body.find("lines"), std::string::npos) << post->body;
}

// A body too deep for a report ends its connection at its first levels:
// the rest, a megabyte declared, is never waited for.
TEST_F(ServerTest, CutsOffABodyTooDeepForAReport) {
  Start(ServerConfig{});  // a deadline of 30 s
  RawClient raw(server_->port());
  ASSERT_TRUE(raw.connected());
  raw.Send(std::string("POST ") + kPath + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
           std::string(100, '['));
  // The wait of 5 s is far shorter than the deadline of 30 s, so a close within it comes from the
  // depth of the body and not from the deadline.
  const std::optional<std::string> answer = raw.ReadToClose(std::chrono::seconds(5));
  ASSERT_TRUE(answer) << "still open";
  EXPECT_EQ(StatusOf(answer), 0);
  EXPECT_EQ(Stored(), 0u);
}

// A request has a total deadline: trickling bytes does not keep it open.
TEST_F(ServerTest, CutsOffRequestsPastTheirDeadline) {
  ServerConfig config;
  config.deadline = std::chrono::milliseconds(300);
  Start(config);
  // Two ways to hold a connection open: idle never sends a byte, while slow completes its request
  // line and then sends one header without end.
  RawClient idle(server_->port());
  RawClient slow(server_->port());
  ASSERT_TRUE(idle.connected() && slow.connected());
  slow.Send("GET /api/hosts HTTP/1.1\r\n");
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  bool sending = true;
  while (sending && Clock::now() < until) {
    sending = slow.Send("X");
    // Bytes come every 50 ms, well within the 300 ms, so a timeout that began anew with each byte
    // would never run out. Only a deadline over the whole request ends this loop before its 5 s.
    if (sending) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(sending) << "the slow request still open after 5 s";
  // True for an empty string as well: what counts is that the connection was closed, not what was
  // sent on it.
  EXPECT_TRUE(idle.ReadToClose(std::chrono::seconds(1))) << "the idle connection still open";
}

// Slow clients hold no thread: the API answers and reports are stored
// while more of them than the server has threads trickle their headers.
TEST_F(ServerTest, ServesBesideSlowClients) {
  ServerConfig config;
  // Two threads against 24 open requests: if each request held a thread while its headers came in,
  // none would be left for the client below.
  config.threads = 2;
  Start(config);
  // Held by pointer, since a RawClient can be neither copied nor moved. The vector keeps all the
  // connections open until the test ends.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->Send("GET /api/hosts HTTP/1.1\r\nX-Slow: ");
  }
  // Set so that a server that is held up fails the test after 3 s.
  client_->set_read_timeout(std::chrono::seconds(3));
  const httplib::Result hosts = client_->Get("/api/hosts");
  ASSERT_TRUE(hosts) << "no answer beside slow clients";
  EXPECT_EQ(hosts->status, 200);
  const httplib::Result posted = Post(Report({LineRecord("SN1", "ppp0", "tx", 100)}));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(Stored(), 1u);
}

TEST_F(ServerTest, AnswersHostsLinesAndRecords) {
  Start();
  // SN1 sends two tests of one line, so its host shows one line, with the later test's time. The
  // verdict rests on that later test too: 80e6, not the 95e6 before it.
  ASSERT_EQ(Post(Report({LineRecord("SN1", "ppp0", "tx", 100, 95e6), LineRecord("SN1", "ppp0", "tx", 200, 80e6),
                         LineRecord("SN2", "eth1", "rx", 150, 90e6)}))
                ->status,
            200);

  const nlohmann::json hosts = GetJson("/api/hosts");
  EXPECT_EQ(hosts, nlohmann::json::parse(R"([{"sn":"SN1","lines":1,"last_test":200},
                                             {"sn":"SN2","lines":1,"last_test":150}])"));

  const nlohmann::json lines = GetJson("/api/lines");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["et"], 200);
  EXPECT_EQ(lines[0]["verdict"], "short");  // 80 of 100 Mb/s
  EXPECT_EQ(lines[1]["verdict"], "meets");  // 90 of 100 Mb/s, the share exactly
  EXPECT_EQ(GetJson("/api/lines?sn=SN2").size(), 1u);

  // Of the tests at 100 and 200, from=150 leaves only the second, which the 80e6 below confirms.
  const nlohmann::json records = GetJson("/api/records?sn=SN1&nic=ppp0&mode=tx&from=150");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size(), types::kReportFields.size());
  EXPECT_EQ(records[0]["nbw_95"], 80e6);

  // A time that is no number is an error, not a filter to be dropped: otherwise the sender would
  // get all records and take them for the selection.
  const httplib::Result bad = client_->Get("/api/records?sn=SN1&nic=ppp0&mode=tx&from=yesterday");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(ServerTest, JudgesEachLineOverItsWindow) {
  constexpr int64_t kDay = 86400;
  constexpr int64_t kNow = 10 * kDay;
  now_ = kNow;
  Start();
  // A test with no rate from the NIC: nbw_95 is 0, so the line is judged on abw_95, where 10.27e6
  // meets a contract of 10e6.
  types::ExternalNicInfo app_only = LineRecord("SN1", "eth0", "rx", kNow - 60, 0, 10e6);
  app_only.NICBps = 0;
  app_only.Bps95 = 10.27e6;
  ASSERT_EQ(Post(Report({LineRecord("SN1", "ppp0", "tx", kNow - 8 * kDay, 95e6),  // before the window
                         LineRecord("SN1", "ppp0", "tx", kNow - 3 * kDay, 50e6),
                         LineRecord("SN1", "ppp0", "tx", kNow - kDay, 95e6),
                         LineRecord("SN1", "ppp0", "tx", kNow - 60, 95e6), app_only,
                         LineRecord("SN2", "eth1", "rx", kNow - 3 * kDay, 95e6),
                         LineRecord("SN3", "ppp0", "tx", kNow - 120, 50e6), LineRecord("SN3", "ppp0", "tx", kNow - 60, 50e6)}))
                ->status,
            200);
  const nlohmann::json lines = GetJson("/api/lines");
  ASSERT_EQ(lines.size(), 4u) << lines;
  // In the order of the answer, by SN and then by line, so SN1's eth0 comes before its ppp0. That
  // ppp0 sent four tests: the one 8 days old is left out, and of the other three the 50e6 falls
  // short, which gives 3 and 2. Its streak is 0 because the newest test meets; SN3's two tests
  // both fall short and give 2.
  const struct {
    const char* verdict;
    const char* judged_on;
    int window_tests, window_met, short_streak;
  } want[] = {{"meets", "abw_95", 1, 1, 0}, {"meets", "nbw_95", 3, 2, 0}, {"stale", "nbw_95", 1, 1, 0},
              {"short", "nbw_95", 2, 0, 2}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["verdict"], want[i].verdict) << lines[i];
    EXPECT_EQ(lines[i]["judged_on"], want[i].judged_on) << lines[i];
    EXPECT_EQ(lines[i]["window_tests"], want[i].window_tests) << lines[i];
    EXPECT_EQ(lines[i]["window_met"], want[i].window_met) << lines[i];
    EXPECT_EQ(lines[i]["short_streak"], want[i].short_streak) << lines[i];
  }
  const httplib::Result metrics = client_->Get("/metrics");
  ASSERT_TRUE(metrics);
  // SN2's only test in the window met its contract, yet the gauge says 0: the test is 3 days old
  // and the line stale, and a stale line does not count as meeting.
  for (const char* sample : {"speedtest_line_window_met_tests{sn=\"SN1\",nic=\"ppp0\",direction=\"tx\"} 2\n",
                             "speedtest_line_meets_contract{sn=\"SN2\",nic=\"eth1\",direction=\"rx\"} 0\n",
                             "speedtest_line_short_streak{sn=\"SN3\",nic=\"ppp0\",direction=\"tx\"} 2\n"}) {
    EXPECT_NE(metrics->body.find(sample), std::string::npos) << sample << metrics->body;
  }
}

// As the tool sends them: an SN file written by echo ends in a line break,
// and an upload bound by address names no NIC.
TEST_F(ServerTest, KeysHostsByTheirSnAndLinesByTheirName) {
  Start();
  // Has both an address and a StatNIC, and the address becomes the line's name; by_stat_nic below
  // has only the latter and takes that. All three spellings of the SN lose the blanks around them
  // and make one host.
  types::ExternalNicInfo by_address = LineRecord("SN7\n", "", "tx", 100);
  by_address.BindIP = "192.0.2.10";
  by_address.StatNIC = "eth0";
  types::ExternalNicInfo by_stat_nic = LineRecord(" SN7 ", "", "rx", 100);
  by_stat_nic.StatNIC = "eth9";
  ASSERT_EQ(Post(Report({by_address, by_stat_nic, LineRecord("SN7\n", "eth1", "rx", 100)}))->status, 200);

  EXPECT_EQ(GetJson("/api/hosts"), nlohmann::json::parse(R"([{"sn":"SN7","lines":3,"last_test":100}])"));
  const nlohmann::json lines = GetJson("/api/lines?sn=SN7");
  ASSERT_EQ(lines.size(), 3u) << lines;
  // Sorted as text, so the address comes before the names that begin with a letter.
  const char* names[] = {"192.0.2.10", "eth1", "eth9"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["host"], "SN7") << lines[i];
    EXPECT_EQ(lines[i]["line"], names[i]) << lines[i];
  }
  // The nic parameter takes the line's name as /api/lines shows it, even where that is an address
  // and the record names no NIC.
  const nlohmann::json records = GetJson("/api/records?sn=SN7&nic=192.0.2.10&mode=tx");
  ASSERT_EQ(records.size(), 1u) << records;
  EXPECT_EQ(records[0]["sn"], "SN7\n") << "the record keeps what was sent";
  const httplib::Result metrics = client_->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("speedtest_line_meets_contract{sn=\"SN7\",nic=\"192.0.2.10\",direction=\"tx\"} 1\n"),
            std::string::npos)
      << metrics->body;
}

TEST_F(ServerTest, ExportsCsv) {
  Start();
  // Two hazards in one SN: a spreadsheet reads a leading "=" as a formula, so the cell gets an
  // apostrophe in front, and the comma forces quotes around it.
  types::ExternalNicInfo odd = LineRecord("=SN,1", "ppp0", "tx", 100);
  ASSERT_EQ(Post(Report({odd}))->status, 200);
  const httplib::Result hosts = client_->Get("/api/hosts?format=csv");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(hosts->body, "sn,lines,last_test\r\n\"'=SN,1\",1,100\r\n");

  // The query asks for the SN as it was sent, with "=" and "," percent-encoded. The apostrophe
  // belongs to the CSV cell alone and not to the key.
  const httplib::Result records = client_->Get("/api/records?sn=%3DSN%2C1&nic=ppp0&mode=tx&format=csv");
  ASSERT_TRUE(records);
  const std::string header = records->body.substr(0, records->body.find("\r\n"));
  EXPECT_TRUE(header.starts_with("id,f,mode,ipp,res,sn,")) << header;
  EXPECT_TRUE(header.ends_with(",tcca,e")) << header;
  // The "e" column holds JSON text, quotes doubled.
  EXPECT_NE(records->body.find(R"("{""abw_95"":1,""nbw_95"":2}")"), std::string::npos) << records->body;
}

TEST_F(ServerTest, MetricsPassPromtool) {
  Start();
  // The quote in the second SN must be escaped inside a label value, or it would end the label
  // early.
  ASSERT_EQ(Post(Report({LineRecord("SN1", "ppp0", "tx", 100, 95e6), LineRecord("SN\"2", "eth1", "rx", 150, 50e6)}))
                ->status,
            200);
  const httplib::Result res = client_->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("speedtest_line_meets_contract{sn=\"SN1\",nic=\"ppp0\",direction=\"tx\"} 1\n"),
            std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find("speedtest_line_meets_contract{sn=\"SN\\\"2\",nic=\"eth1\",direction=\"rx\"} 0\n"),
            std::string::npos)
      << res->body;
  // Comes after the checks above, so those still run on a machine without promtool, and only its
  // own verdict on the format is skipped.
  if (std::system("command -v promtool >/dev/null") != 0) GTEST_SKIP() << "promtool (Debian's prometheus) missing";
  const std::string file = dir_.Write("metrics.txt", res->body);
  // Both output streams go to a file, so that a failure can show what promtool found wrong.
  const std::string check = "promtool check metrics < " + file + " > " + file + ".out 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << base::ReadFile(file + ".out").value();
}

// What the collector tells of itself: the records it stored, the reports
// it refused and why, and how long it took to answer.
TEST_F(ServerTest, MetricsTellTheCollectorsOwnHealth) {
  ServerConfig config;
  config.max_body = 8000;
  Start(config);
  // Four POSTs, each with another outcome: two records stored, one report that is invalid, one
  // from a web page and one over the limit of 8000 bytes.
  ASSERT_EQ(Post(Report({LineRecord("SN1", "ppp0", "tx", 100), LineRecord("SN1", "ppp1", "tx", 100)}))->status, 200);
  ASSERT_EQ(Post("[1]")->status, 400);
  ASSERT_EQ(client_->Post(kPath, {{"Origin", "https://evil.example"}}, "null", "")->status, 403);
  ASSERT_EQ(Post(std::string(9000, ' '))->status, 413);
  const httplib::Result res = client_->Get("/metrics");
  ASSERT_TRUE(res);
  // A reason that never occurred must still appear, with 0. The report route counts only two of
  // the four POSTs, and its +Inf bucket has to equal its count.
  for (const char* sample : {
           "speedtest_collector_records_stored_total 2\n",
           "speedtest_collector_reports_refused_total{reason=\"invalid\"} 1\n",
           "speedtest_collector_reports_refused_total{reason=\"from_web_page\"} 1\n",
           "speedtest_collector_reports_refused_total{reason=\"too_large\"} 1\n",
           "speedtest_collector_reports_refused_total{reason=\"rate_limited\"} 0\n",
           "speedtest_collector_database_errors_total 0\n",
           "speedtest_collector_request_duration_seconds_count{route=\"report\"} 2\n",
           "speedtest_collector_request_duration_seconds_bucket{route=\"report\",le=\"+Inf\"} 2\n",
       }) {
    EXPECT_NE(res->body.find(sample), std::string::npos) << sample << res->body;
  }
}

TEST_F(ServerTest, HealthSaysWhetherTheDatabaseAnswers) {
  ServerConfig config;
  config.read_token = "s3cret-token";  // a health check needs none
  Start(config);
  const httplib::Result res = client_->Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok\n");
}

// A collector on a PostgreSQL server that restarts: it reconnects by
// itself, and while the server is away it says so with 503.
TEST(ServerOnPostgresTest, RidesOutARestart) {
  PostgresCluster postgres;
  if (postgres.url().empty()) GTEST_SKIP() << "PostgreSQL cannot start here: " << postgres.why_not();
  // Waits of 10 and 50 ms are short beside the 10 s that the loop at the end allows for the
  // connection to come back.
  auto db = OpenDatabase(postgres.url(), {.first = std::chrono::milliseconds(10), .most = std::chrono::milliseconds(50)});
  ASSERT_TRUE(db.ok()) << db.message();
  auto store = Store::Open(std::move(*db));
  ASSERT_TRUE(store.ok()) << store.message();
  ServerConfig config;
  config.now = [] { return int64_t{1000}; };
  Server server(**store, config, common::Logger());
  ASSERT_TRUE(server.Start().ok());
  httplib::Client client("127.0.0.1", server.port());
  // Gives -1 when no HTTP answer came, so that a dropped connection is not mistaken for the 503
  // that the test expects.
  const auto post = [&](const char* nic) {
    const httplib::Result res =
        client.Post(config.ingest_path, types::MarshalReport({LineRecord("SN1", nic, "tx", 100)}).value(), "");
    return res ? res->status : -1;
  };

  ASSERT_EQ(post("ppp0"), 200);
  ASSERT_TRUE(postgres.Stop());
  ASSERT_TRUE(postgres.Start());
  // The restart broke the connection that the store held, and this request is the first to meet
  // that. It must succeed all the same, so the reconnecting has to happen within the request.
  EXPECT_EQ(post("ppp1"), 200) << "the first POST after a restart";

  ASSERT_TRUE(postgres.Stop());
  EXPECT_EQ(post("ppp2"), 503);
  const httplib::Result read = client.Get("/api/lines");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 503);
  EXPECT_NE(read->body.find("no connection to the database"), std::string::npos) << read->body;
  const httplib::Result health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  ASSERT_TRUE(postgres.Start());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Only a 503 is tried again; any other status ends the loop and is judged below. Posting the
  // same record repeatedly does no harm to the count, since it is one line.
  while ((status = post("ppp3")) == 503 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 200);
  const auto lines = (*store)->LastRecords("");
  ASSERT_TRUE(lines.ok()) << lines.message();
  // ppp0, ppp1 and ppp3. ppp2 was answered with 503, and so it must not turn up once the database
  // is back.
  EXPECT_EQ(lines->size(), 3u);
}

// The records' JSON text is written by hand; it must read back as the JSON
// library writes the same records.
TEST(AppendRecordJsonTest, ReadsBackAsTheRecord) {
  // Values that are easy to write wrongly: a quote, a backslash, a control character and a letter
  // beyond ASCII in the text, a fraction with no exact binary form, and a number that needs an
  // exponent.
  types::ExternalNicInfo odd = LineRecord("SN \"1\" \\ \x01 \u00e9", "ppp0", "tx", 100, 0.1, 1e300);
  odd.Result = -2;
  odd.Extra = R"({"abw_95":1.5})";
  for (const types::ExternalNicInfo& r : {odd, LineRecord("SN2", "eth1", "rx", 200)}) {
    std::string text;
    AppendRecordJson(text, r);
    // ordered_json compares the fields in their order too, so a field written in the wrong place
    // fails as well as a wrong value.
    EXPECT_EQ(nlohmann::ordered_json::parse(text), nlohmann::ordered_json(r)) << text;
  }
  std::string text;
  AppendRecordJson(text, LineRecord("SN2", "eth1", "rx", 200));
  // Looks at the text itself, because the parsed comparison above treats 100000000 and 100000000.0
  // as equal.
  EXPECT_NE(text.find("\"ebw\":100000000.0,"), std::string::npos) << "fractions stay fractions: " << text;
}

TEST(AppendLineJsonTest, ReadsBackAsTheLine) {
  // The key holds the trimmed SN and the address as the line's name, while the record keeps its
  // line break and an empty NIC. A writer that took either from the wrong place would differ from
  // LinesJson.
  const LineStatus line{{"SN \"1\"", "192.0.2.1", "rx"},
                        LineRecord("SN \"1\"\n", "", "rx", 100),
                        {"no contract", "abw_95"},
                        7,
                        5};
  std::string text;
  AppendLineJson(text, line);
  EXPECT_EQ(nlohmann::ordered_json::parse(text), LinesJson({line})[0]) << text;
}

TEST(AllowListTest, MatchesNetworks) {
  const struct {
    const char* list;
    const char* source;
    bool allowed;
  } cases[] = {
      {"", "192.0.2.1", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"10.0.0.0/8,127.0.0.0/8", "127.0.0.1", true},
      {"10.0.0.0/8", "not an address", false},
  };
  for (const auto& c : cases) {
    const base::Result<AllowList> list = AllowList::Parse(c.list);
    ASSERT_TRUE(list.ok()) << "input: " << c.list;
    EXPECT_EQ(list->Allows(c.source), c.allowed) << "input: " << c.list << " " << c.source;
  }
  // One bad entry fails the whole list, even beside good ones. An empty entry is bad too, wherever
  // it stands; only a list that is empty altogether parses. Prefixes end at 32 for IPv4 and at 128
  // for IPv6.
  for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "host.example", "10.0.0.0/-1", ",",
                          "10.0.0.0/8,", ",10.0.0.0/8", "10.0.0.0/8,,127.0.0.1"}) {
    EXPECT_FALSE(AllowList::Parse(bad).ok()) << "input: " << bad;
  }
}

}  // namespace
}  // namespace collector
