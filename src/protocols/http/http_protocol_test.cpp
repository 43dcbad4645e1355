/*
 * Checks the HTTP download transport against a real httplib server on loopback, in its blocking
 * form and its loop form. The fixture gives each test a fresh server with routes for a large body,
 * a 206, redirect chains, stalls and a counted stream, and notes the peer and headers of each
 * request. OnLoop runs the loop form on a loop's thread while the test's thread waits for each
 * step. The stalling routes wait for release_, which TearDown sets before it stops the server.
 */
#include "protocols/http/http_protocol.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "evloop/loop.h"
#include "testing_util/http_peers.h"
#include "testing_util/scoped_env.h"
#include "testing_util/wait.h"

namespace http {
namespace {

// 3145735 bytes, a multiple of neither 32000 nor 1000, so the last read or block is a short one.
constexpr size_t kBigBodySize = 3 * 1024 * 1024 + 7;
// Far more than loopback's socket buffers hold.
constexpr int64_t kCountedSize = 64 << 20;
constexpr char kSn[] = "SN_unit_7";

std::string bigBody() {
  std::string body(kBigBodySize, '\0');
  // The period 251 is prime, so losing or repeating a power-of-two run of bytes shifts the pattern
  // and shows in a comparison: 65536 bytes shift it by 25.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  return body;
}

// Reads `conn` to its end; the error of a read that fails otherwise.
base::Result<std::string> readAll(netutil::Conn& conn) {
  std::string body;
  char block[32000];
  while (true) {
    const netutil::IoResult read = conn.Read(block, sizeof(block));
    // Appended before the status is looked at, so bytes that come together with the end are kept.
    body.append(block, read.count);
    if (netutil::IsEof(read.status)) return body;
    if (!read.status.ok()) return read.status;
  }
}

struct SeenRequest {
  std::string remote_addr;
  int remote_port = 0;
  std::string range;   // "" when absent
  std::string req_sn;  // "" when absent
  // An absent header and an empty one both read as "", so their presence is noted apart.
  bool has_range = false;
  bool has_req_sn = false;
};

// A loopback HTTP server with a route for each case, noting every request.
class HTTPProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Long enough that a loaded machine cannot end a pooled connection between
    // two requests; the clients close theirs before the server stops.
    server_.set_keep_alive_timeout(30);
    server_.set_keep_alive_max_count(100);
    // Runs ahead of the routes, so redirect hops and unknown paths are noted too; Unhandled lets
    // the normal routing go on.
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      note(request);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(bigBody(), "application/octet-stream");
    });
    server_.Get("/partial", [](const httplib::Request&, httplib::Response& response) {
      response.status = 206;
      response.set_content("part", "application/octet-stream");
    });
    // Each hop redirects to the next lower number, so "/hop/N" takes N redirects to reach "done".
    server_.Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      const int left = std::stoi(request.matches[1]);
      if (left == 0) return response.set_content("done", "text/plain");
      response.set_redirect("/hop/" + std::to_string(left - 1));
      // If a redirect's body leaked into the download, the four bytes of "done" would no longer
      // match.
      response.set_content("a redirect's body is not the download", "text/plain");
    });
    // The answer's headers go out, then the body hangs until release_: a connect succeeds and its
    // first read blocks.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [this] { return release_; });
        sink.done();
        return true;
      });
    });
    // Blocks in the handler itself, so not even the headers are sent until release_.
    server_.Get("/silent", [this](const httplib::Request&, httplib::Response&) {
      std::unique_lock<std::mutex> lock(mutex_);
      released_.wait(lock, [this] { return release_; });
    });
    server_.Get("/counted", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(kCountedSize, "application/octet-stream",
                                    [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                      const std::string chunk(std::min<size_t>(length, 64 << 10), 'c');
                                      if (!sink.write(chunk.data(), chunk.size())) return false;
                                      // Stored only after the write has returned, so a write that
                                      // blocks on a full socket leaves the count still.
                                      sent_ = static_cast<int64_t>(offset + chunk.size());
                                      return true;
                                    });
    });
    // Binding comes before the thread starts, so port_ is known before a test builds a URL from
    // it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(testing_util::WaitUntil([this] { return server_.is_running(); }));
  }

  void TearDown() override {
    {
      // Set under the mutex, so a handler between its check and its wait cannot miss the
      // notification. Without the release, handlers of "/stall" and "/silent" would stay blocked
      // and the join below would hang.
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void note(const httplib::Request& request) {
    // Handlers run on the server's threads while tests read the list from theirs.
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({request.remote_addr, request.remote_port, request.get_header_value("Range"),
                     request.get_header_value("req_sn"), request.has_header("Range"), request.has_header("req_sn")});
  }

  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so a test can look through it without the lock while requests still come in.
    return seen_;
  }

  HTTPProtocol protocol_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::vector<SeenRequest> seen_;
  std::atomic<int64_t> sent_{0};  // of "/counted", as the server's socket took it
};

// A loop on which a test connects and reads as the client's sessions do,
// each step waited for from the test's thread.
class OnLoop {
 public:
  using Conn = std::unique_ptr<speedtest::LoopConn>;
  using Start = std::function<std::unique_ptr<speedtest::Connecting>(evloop::Loop&, speedtest::LoopConnected)>;

  OnLoop() { EXPECT_TRUE(loop_.Start().ok()); }
  ~OnLoop() { loop_.Stop(); }

  base::Result<Conn> Connect(const Start& start) {
    // Shared with the callback, which may outlive this call when the wait below gives up.
    auto connected = std::make_shared<std::promise<base::Result<Conn>>>();
    std::future<base::Result<Conn>> result = connected->get_future();
    std::unique_ptr<speedtest::Connecting> connecting;
    // ConnectOn has to run on the loop's thread, so the start is posted there and only its outcome
    // is waited for here.
    Run([&] {
      connecting = start(loop_, [connected](base::Result<Conn> conn) { connected->set_value(std::move(conn)); });
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return base::Errorf("no outcome");
    // Dropped on the loop's thread, where its callbacks run.
    Run([&] { connecting.reset(); });
    return result.get();
  }

  // A block of `n` bytes: again, then once woken.
  netutil::IoResult ReadBlock(speedtest::LoopConn& conn, size_t n) {
    // Held by shared pointers because the waker stays set on the connection after this call
    // returns.
    auto read = std::make_shared<std::promise<netutil::IoResult>>();
    std::future<netutil::IoResult> result = read->get_future();
    auto waiting = std::make_shared<bool>(true);
    std::function<void()> attempt = [&conn, n, read, waiting] {
      // A wake after the block was delivered must do nothing, as setting a promise twice throws.
      // Only the loop's thread touches the flag, so it needs no lock.
      if (!*waiting) return;
      const speedtest::IoStep step = conn.ReadBlock(n);
      if (step.again) return;
      *waiting = false;
      read->set_value(step.result);
    };
    loop_.Post([&conn, attempt] {
      // The waker is in place before the first attempt, so the wake that follows an "again" finds
      // it. It also replaces the last block's waker.
      conn.SetWaker(attempt);
      attempt();
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {0, base::Errorf("no block")};
    return result.get();
  }

  // Blocks of `n` bytes to the body's end: the bytes, or the error of a
  // block that failed otherwise or fell short before the end.
  base::Result<int64_t> ReadAll(speedtest::LoopConn& conn, size_t n) {
    int64_t total = 0;
    while (true) {
      const netutil::IoResult read = ReadBlock(conn, n);
      // Added before the end is tested, as the last, short block carries its bytes together with
      // EOF.
      total += static_cast<int64_t>(read.count);
      if (netutil::IsEof(read.status)) return total;
      if (!read.status.ok()) return read.status;
      // Only the end of the body may cut a block short; a short block with an OK status is an
      // error.
      if (read.count != n) return base::Errorf("a block of %zu bytes", read.count);
    }
  }

  // Drops `conn` on the loop, as its session does.
  void Drop(Conn& conn) {
    Run([&] { conn.reset(); });
  }

 private:
  // Waits until the task has run, which is what lets tasks capture the caller's locals by
  // reference. Calling it on the loop's own thread would block for good, since the loop could not
  // reach the task.
  void Run(const std::function<void()>& task) {
    std::promise<void> ran;
    loop_.Post([&] {
      task();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  evloop::Loop loop_;
};

TEST_F(HTTPProtocolTest, StatusAndRedirectRules) {
  struct Case {
    std::string path;
    std::string error;  // "" for success
    std::string body;
  };
  // A 206 is refused here because a plain connect sends no Range. "/hop/3" stays within the limit
  // of 10 redirects, while "/hop/11" needs one more than it.
  const std::vector<Case> cases = {
      {"/partial", "status: 206 Partial Content", ""},
      {"/missing", "status: 404 Not Found", ""},
      {"/hop/3", "", "done"},
      {"/hop/11", "stopped after 10 redirects", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::unique_ptr<netutil::Conn>> conn = protocol_.Connect("", url(c.path), "", netutil::kIPAny);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn.ok()) << "input: " << c.path;
      EXPECT_EQ(conn.message(), c.error) << "input: " << c.path;
      continue;
    }
    ASSERT_TRUE(conn.ok()) << "input: " << c.path << ": " << conn.message();
    base::Result<std::string> body = readAll(**conn);
    ASSERT_TRUE(body.ok()) << "input: " << c.path << ": " << body.message();
    EXPECT_EQ(*body, c.body) << "input: " << c.path;
  }
}

TEST_F(HTTPProtocolTest, TheLoopFormReportsAsTheBlockingOne) {
  struct Case {
    std::string path;
    bool cdn;
    std::string error;   // "" for success
    int64_t body = 0;    // its bytes
    bool late = false;   // by a deadline that has nearly come
  };
  // "/partial" appears twice because its 206 is accepted for a CDN request and refused otherwise.
  // "/hop/10" uses exactly the ten redirects allowed. "/silent" sends no headers, so only the
  // deadline can end it.
  const std::vector<Case> cases = {
      {"/partial", true, "", 4},
      {"/partial", false, "status: 206 Partial Content"},
      {"/missing", false, "status: 404 Not Found"},
      {"/missing", true, "status: 404 Not Found"},
      {"/hop/3", false, "", 4},
      {"/hop/10", true, "", 4},
      {"/hop/11", false, "stopped after 10 redirects"},
      {"/big", false, "", kBigBodySize},
      {"/silent", false, "no answer by the deadline", 0, true},
  };
  OnLoop on;
  Transport transport;
  for (const Case& c : cases) {
    // Made anew for each case, so that earlier cases do not use up the one second of the late one.
    HTTPProtocol protocol(c.late ? base::Deadline(std::chrono::steady_clock::now() + std::chrono::seconds(1))
                                       : base::kNoDeadline);
    base::Result<OnLoop::Conn> conn = on.Connect([&](evloop::Loop& loop, speedtest::LoopConnected done) {
      return c.cdn ? protocol.ConnectCdnOn(loop, "", url(c.path), "", netutil::kIPAny, transport, kSn, std::move(done))
                   : protocol.ConnectOn(loop, "", url(c.path), "", netutil::kIPAny, std::move(done));
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(conn.ok()) << "input: " << c.path << " cdn=" << c.cdn;
      EXPECT_EQ(conn.message(), c.error) << "input: " << c.path << " cdn=" << c.cdn;
      continue;
    }
    ASSERT_TRUE(conn.ok()) << "input: " << c.path << " cdn=" << c.cdn << ": " << conn.message();
    // The four-byte bodies come as one short block with EOF; "/big" comes as 3145 full blocks and
    // then 735 bytes.
    const base::Result<int64_t> body = on.ReadAll(**conn, 1000);
    // A failed read compares as -1, which matches no expected size, and its message is printed.
    EXPECT_EQ(body.ok() ? *body : -1, c.body) << "input: " << c.path << " cdn=" << c.cdn << ": " << body.message();
    on.Drop(*conn);
  }
}

// A transfer the session does not read stops taking bytes, and takes them
// again, none lost or counted twice, once read.
TEST_F(HTTPProtocolTest, AnUnreadLoopTransferStopsTakingBytesUntilRead) {
  OnLoop on;
  HTTPProtocol protocol;
  base::Result<OnLoop::Conn> conn = on.Connect([&](evloop::Loop& loop, speedtest::LoopConnected done) {
    return protocol.ConnectOn(loop, "", url("/counted"), "", netutil::kIPAny, std::move(done));
  });
  ASSERT_TRUE(conn.ok()) << conn.message();
  // One block gets the transfer going; after it nothing is wanted, so curl should pause at its
  // next chunk.
  const netutil::IoResult first = on.ReadBlock(**conn, 4096);
  ASSERT_TRUE(first.status.ok()) << first.status.message();
  ASSERT_EQ(first.count, 4096u);

  // Still for a fifth of a second: the server's writes block.
  int still = 0;
  // No count is ever -1, so the first sample cannot pass for an unchanged one.
  int64_t last = -1;
  ASSERT_TRUE(testing_util::WaitUntil([&] {
    const int64_t now = sent_;
    // Any progress starts the count again: it takes forty equal samples in a row to call the
    // server blocked.
    still = now == last ? still + 1 : 0;
    last = now;
    return still >= 40;
  }));
  // Had the client gone on taking bytes, the server could have sent all 64 MiB; less than 32 MiB
  // shows that it was held back.
  EXPECT_LT(sent_, kCountedSize / 2);

  const base::Result<int64_t> rest = on.ReadAll(**conn, 1 << 20);
  ASSERT_TRUE(rest.ok()) << rest.message();
  // The first block and the rest must add up exactly: 67108864 - 4096 leaves 67104768, read as 63
  // blocks of 1 MiB and a last one of 1044480 bytes. A chunk lost or counted twice around the
  // pause would change the sum.
  EXPECT_EQ(4096 + *rest, kCountedSize);
  on.Drop(*conn);
}

TEST_F(HTTPProtocolTest, LargeBodyIsReadWholeToEof) {
  base::Result<std::unique_ptr<netutil::Conn>> conn = protocol_.Connect("", url("/big"), "", netutil::kIPAny);
  ASSERT_TRUE(conn.ok()) << conn.message();
  base::Result<std::string> body = readAll(**conn);
  ASSERT_TRUE(body.ok()) << body.message();
  EXPECT_EQ(body->size(), kBigBodySize);
  EXPECT_TRUE(*body == bigBody());
  // The end is lasting: another read gives EOF again and no bytes. The body has been compared by
  // now, so its storage can serve as the buffer.
  const netutil::IoResult again = (*conn)->Read(body->data(), 1);
  EXPECT_EQ(again.count, 0u);
  EXPECT_TRUE(netutil::IsEof(again.status));
}

TEST_F(HTTPProtocolTest, CdnRequestsCarryRangeAndSn) {
  OnLoop on;
  Transport transport;
  constexpr int kRequests = 8;
  // Several requests, because each draws its own range and the bounds below must hold for all of
  // them.
  for (int i = 0; i < kRequests; ++i) {
    base::Result<OnLoop::Conn> conn = on.Connect([&](evloop::Loop& loop, speedtest::LoopConnected done) {
      return protocol_.ConnectCdnOn(loop, "", url("/big"), "", netutil::kIPAny, transport, kSn, std::move(done));
    });
    ASSERT_TRUE(conn.ok()) << conn.message();
    // Read to the end before the drop, as curl can reuse a connection only when the answer on it
    // is complete.
    ASSERT_TRUE(on.ReadAll(**conn, 32000).ok());
    on.Drop(*conn);
  }
  // A plain request goes last, to show that the CDN headers stay off it.
  ASSERT_TRUE(protocol_.Connect("", url("/big"), "", netutil::kIPAny).ok());

  const std::vector<SeenRequest> requests = seen();
  ASSERT_EQ(requests.size(), kRequests + 1u);
  for (int i = 0; i < kRequests; ++i) {
    const SeenRequest& cdn = requests[i];
    // rfind from position 0 tests for a prefix; its 8 characters are then skipped to reach the end
    // of the range.
    ASSERT_EQ(cdn.range.rfind("bytes=0-", 0), 0u) << cdn.range;
    const long long end = std::stoll(cdn.range.substr(8));
    EXPECT_GE(end, 5242880) << cdn.range;
    EXPECT_LT(end, 10485760) << cdn.range;
    EXPECT_EQ(cdn.req_sn, kSn);
    // The pool hands the connection left idle by one request to the next.
    EXPECT_EQ(cdn.remote_port, requests[0].remote_port);
  }
  EXPECT_FALSE(requests.back().has_range);
  EXPECT_FALSE(requests.back().has_req_sn);
}

TEST(CdnRange, RaisesSmallDrawsToFiveMiB) {
  struct Case {
    std::int64_t r;
    std::string range;
  };
  // Covers the smallest draw, the values just below, at and just above the minimum, and the
  // largest draw.
  const std::vector<Case> cases = {
      {0, "bytes=0-5242880"},
      {5242879, "bytes=0-5242880"},
      {5242880, "bytes=0-5242880"},
      {5242881, "bytes=0-5242881"},
      {10485759, "bytes=0-10485759"},
  };
  for (const Case& c : cases) EXPECT_EQ(cdnRange(c.r), c.range) << "input: " << c.r;
}

TEST_F(HTTPProtocolTest, AnUnsendableSnFailsTheCdnRequestUnsent) {
  OnLoop on;
  Transport transport;
  // Two ways to be unsendable: a line break that would begin another header, and a bare control
  // character.
  for (const std::string sn : {"SN_unit_7\r\nX-Injected: 1", "SN_\x01unit_7"}) {
    base::Result<OnLoop::Conn> conn = on.Connect([&](evloop::Loop& loop, speedtest::LoopConnected done) {
      return protocol_.ConnectCdnOn(loop, "", url("/big"), "", netutil::kIPAny, transport, sn, std::move(done));
    });
    ASSERT_FALSE(conn.ok()) << "input: " << sn;
    EXPECT_EQ(conn.message(), "the sn cannot be sent as \"req_sn\"");
  }
  // The server saw no request, so the failure came before anything was sent.
  EXPECT_TRUE(seen().empty());
}

TEST_F(HTTPProtocolTest, BindsTheLocalAddressAndDevice) {
  struct Case {
    std::string local, nic;
    std::string error;        // "" for success
    std::string remote_addr;  // as the server sees it
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", "", "", "127.0.0.2"},
      {"127.0.0.3", "lo", "", "127.0.0.3"},
      {"not-an-ip", "", "laddr not-an-ip is invaild", ""},
      {"127.1", "", "laddr 127.1 is invaild", ""},
      {"", "nosuchdev0", "setsockopt SO_BINDTODEVICE nosuchdev0: No such device", ""},
  };
  for (const Case& c : cases) {
    // Counted for each case, to show that a failed bind sends no request and a good one sends
    // exactly one.
    const size_t before = seen().size();
    base::Result<std::unique_ptr<netutil::Conn>> conn = protocol_.Connect(c.local, url("/big"), c.nic, netutil::kIPAny);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn.ok()) << "input: " << c.local << " " << c.nic;
      EXPECT_EQ(conn.message(), c.error) << "input: " << c.local << " " << c.nic;
      EXPECT_EQ(seen().size(), before) << "input: " << c.local << " " << c.nic;
      continue;
    }
    ASSERT_TRUE(conn.ok()) << "input: " << c.local << " " << c.nic << ": " << conn.message();
    ASSERT_EQ(seen().size(), before + 1) << "input: " << c.local;
    EXPECT_EQ(seen().back().remote_addr, c.remote_addr) << "input: " << c.local;
  }
}

TEST_F(HTTPProtocolTest, CloseUnblocksAReadWaitingForTheBody) {
  base::Result<std::unique_ptr<netutil::Conn>> conn = protocol_.Connect("", url("/stall"), "", netutil::kIPAny);
  ASSERT_TRUE(conn.ok()) << conn.message();
  // The reading thread and Close share this connection; `conn` keeps it alive until the read has
  // been collected.
  netutil::Conn& stalled = **conn;
  std::atomic<bool> reading{false};
  std::future<netutil::IoResult> read = std::async(std::launch::async, [&] {
    reading = true;
    char block[1024];
    return stalled.Read(block, sizeof(block));
  });
  // The flag is set just before Read, so Close may come shortly before the read or in the middle
  // of it; both must give an error.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return reading.load(); }));
  EXPECT_TRUE(stalled.Close().ok());
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const netutil::IoResult result = read.get();
  EXPECT_EQ(result.count, 0u);
  EXPECT_FALSE(result.status.ok());
  // A closed read must not look like the end of the body, or a download cut short would pass for a
  // complete one.
  EXPECT_FALSE(netutil::IsEof(result.status));
  char block[16];
  // Reads begun after Close fail as well, with nothing left to wait for.
  EXPECT_FALSE(stalled.Read(block, sizeof(block)).status.ok());
}

TEST_F(HTTPProtocolTest, WriteSendsNothing) {
  base::Result<std::unique_ptr<netutil::Conn>> conn = protocol_.Connect("", url("/hop/0"), "", netutil::kIPAny);
  ASSERT_TRUE(conn.ok()) << conn.message();
  // Though a full block is offered, the count stays 0 and the status OK, so a caller cannot take
  // the bytes as sent.
  const std::string block(32000, '\0');
  const netutil::IoResult written = (*conn)->Write(block.data(), block.size());
  EXPECT_EQ(written.count, 0u);
  EXPECT_TRUE(written.status.ok());
}

// Measured downloads leave through the line itself: a proxy named by the
// environment (which the dispatch requests do use) is ignored.
TEST_F(HTTPProtocolTest, NeverGoesThroughAProxy) {
  const testing_util::HttpProxy proxy("127.0.0.1:" + std::to_string(port_));
  // Holds the settings for the whole test, so they cover the blocking, the CDN and the
  // reachability requests alike.
  std::vector<std::unique_ptr<testing_util::ScopedEnv>> env;
  // Upper-case HTTP_PROXY is left out because curl reads only the lower-case name for plain HTTP.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<testing_util::ScopedEnv>(name, proxy.Url()));
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    env.push_back(std::make_unique<testing_util::ScopedEnv>(name, std::nullopt));
  }
  // "/hop/1" redirects once, so the request that follows a redirect is covered as well as the
  // first.
  base::Result<std::unique_ptr<netutil::Conn>> conn = protocol_.Connect("", url("/hop/1"), "", netutil::kIPAny);
  ASSERT_TRUE(conn.ok()) << conn.message();
  const base::Result<std::string> body = readAll(**conn);
  EXPECT_EQ(body.ok() ? *body : body.message(), "done");

  OnLoop on;
  Transport transport;
  base::Result<OnLoop::Conn> cdn = on.Connect([&](evloop::Loop& loop, speedtest::LoopConnected done) {
    return protocol_.ConnectCdnOn(loop, "", url("/hop/1"), "", netutil::kIPAny, transport, kSn, std::move(done));
  });
  ASSERT_TRUE(cdn.ok()) << cdn.message();
  // "done" fills a block of 4 exactly, so EOF comes on the next block with no bytes.
  const base::Result<int64_t> cdn_body = on.ReadAll(**cdn, 4);
  EXPECT_EQ(cdn_body.ok() ? *cdn_body : -1, 4) << cdn_body.message();
  on.Drop(*cdn);
  EXPECT_TRUE(protocol_.IsReachable("", url("/hop/0"), "", netutil::kIPAny).ok());
  // Checked last, after all three kinds of request have been made.
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(HTTPProtocolTest, IsReachableOnlyForA200) {
  struct Case {
    std::string url;
    bool reachable;
  };
  // A redirect chain counts by its final status, and a 206 is not enough. The last two cases get
  // no HTTP answer at all: one expects nothing to listen on port 1, the other names a scheme that
  // is not HTTP.
  const std::vector<Case> cases = {
      {url("/hop/2"), true},
      {url("/missing"), false},
      {url("/partial"), false},
      {"http://127.0.0.1:1/", false},
      {"ftp://127.0.0.1/file", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protocol_.IsReachable("", c.url, "", netutil::kIPAny).ok(), c.reachable) << "input: " << c.url;
  }
}

}  // namespace
}  // namespace http
