/*
 * Tests the redirect lookup against a local HTTP server, with the loop and the server each on
 * threads of their own. The fixture records every request the server receives, and lookUp posts a
 * lookup to the loop, waits for its result and drops it on the loop again. The tests check the
 * target returned, what was sent, and that refused input or a passed deadline causes no request.
 */
#include "protocols/http/redirect_lookup_on.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cdn.h"
#include "evloop/loop.h"
#include "netutil/listener.h"
#include "testing_util/scoped_settings.h"
#include "testing_util/wait.h"

namespace http {
namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
// Names under .invalid never resolve, so a lookup can succeed only by connecting to the address in
// the URL.
constexpr char kCdnHost[] = "objects.cdn-service.invalid";
constexpr char kCdnSn[] = "SN_cdn_42";

// What the CDN saw of one request.
struct Seen {
  std::string path;
  std::string host;
  std::string req_sn;
  std::string sign;
  std::string t;
};

// A loopback CDN that redirects, answers directly, and notes each request,
// with the CDN settings in place.
class LookUpRedirectOnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before routing and returns Unhandled, so requests are recorded and still reach their
    // route, including paths that have none. The lock is needed because the server's threads write
    // seen_ while the test reads it.
    server_.set_pre_routing_handler([this](const httplib::Request& r, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({r.path, r.get_header_value("Host"), r.get_header_value("req_sn"), r.get_param_value("sign"),
                       r.get_param_value("t")});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/relative", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/objects/7.bin");
      response.set_content(std::string(1 << 20, 'r'), "text/plain");
    });
    server_.Get("/absolute", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("http://198.51.100.9:8080/o.bin?k=1", 307);
    });
    // A plain 200 that carries a Location header, to show that the status does not decide whether
    // the header is used.
    server_.Get("/located", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Location", "../hint/9.bin");
      response.set_content("ok", "text/plain");
    });
    server_.Get("/direct", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(8 << 20, 'd'), "application/octet-stream");
    });
    // Bound before the thread starts, so port_ is known and connections can already queue.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The server has to be running before a test can end: stopping one that is not yet listening
    // would have no effect, and the join in TearDown would hang.
    ASSERT_TRUE(testing_util::WaitUntil([this] { return server_.is_running(); }));
    ASSERT_TRUE(loop_.Start().ok());
  }

  void TearDown() override {
    loop_.Stop();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // The lookup's target, as its owner on the loop gets it.
  std::optional<std::string> lookUp(const std::string& url, const std::string& sn = kCdnSn,
                                    base::Deadline deadline = base::kNoDeadline) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto looked_up = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> target = looked_up->get_future();
    std::unique_ptr<speedtest::Connecting> looking;
    // The locals are captured by reference, which holds because this function does not return
    // until the second post below has run on the same loop.
    loop_.Post([&, looked_up] {
      looking = LookUpRedirectOn(loop_, url, sn, deadline,
                                 [looked_up](std::optional<std::string> t) { looked_up->set_value(std::move(t)); });
    });
    // A missing result is recorded as a failure but does not return early, since the lookup must
    // still be dropped on the loop's thread.
    if (target.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome for " << url;
    }
    std::promise<void> dropped;
    loop_.Post([&] {
      looking.reset();
      dropped.set_value();
    });
    dropped.get_future().wait();
    // Checked again without waiting: after a timeout get would block forever, so an empty result
    // is returned instead.
    return target.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? target.get() : std::nullopt;
  }

  // Declared first, so the settings are in place before the loop and the server are built and
  // outlive both.
  const testing_util::ScopedSettings settings_{[](settings::Settings& s) {
    s.cdn_key = kKey;
    s.cdn_host = kCdnHost;
  }};
  evloop::Loop loop_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Location is resolved against the request's URL. For "/located", "../hint/9.bin" climbs from the
// root, which has no parent, and so becomes "/hint/9.bin".
TEST_F(LookUpRedirectOnTest, TargetIsTheResolvedLocation) {
  struct Case {
    std::string path;
    std::optional<std::string> want;  // a leading "/" is on the test server
  };
  const std::vector<Case> cases = {
      {"/relative", "/objects/7.bin"},
      {"/absolute", "http://198.51.100.9:8080/o.bin?k=1"},
      // Any answer's Location counts, not only a redirect's.
      {"/located", "/hint/9.bin"},
      {"/direct", std::nullopt},
      {"/missing", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> want = c.want;
    // The port is known only at run time, so an expected path such as "/objects/7.bin" gets the
    // server's address put in front here.
    if (want && want->front() == '/') want = url(*want);
    EXPECT_EQ(lookUp(common::GetAuthenticationURL(url(c.path), 1700000000)), want) << "input: " << c.path;
  }
  const std::vector<Seen> requests = seen();
  // One request per case: following "/relative" or "/absolute" would add a request or leave the
  // server altogether.
  ASSERT_EQ(requests.size(), cases.size()) << "no redirect is followed";
  for (const Seen& s : requests) {
    EXPECT_EQ(s.host, kCdnHost) << "input: " << s.path;
    EXPECT_EQ(s.req_sn, kCdnSn) << "input: " << s.path;
    EXPECT_EQ(s.sign.size(), 32u) << "input: " << s.path;
    // The time 1700000000 passed above, written in hexadecimal.
    EXPECT_EQ(s.t, "6553f100") << "input: " << s.path;
  }
}

TEST_F(LookUpRedirectOnTest, NothingIsAskedWithAnSnThatWouldSplitTheRequestOrPastTheDeadline) {
  // The line break in the value would end the req_sn header and start a second one.
  EXPECT_EQ(lookUp(url("/relative"), "SN_cdn_42\r\nX-Injected: 1"), std::nullopt);
  // The deadline is the current time, so it has passed by the time the loop runs the lookup.
  EXPECT_EQ(lookUp(url("/relative"), kCdnSn, std::chrono::steady_clock::now()), std::nullopt);
  EXPECT_TRUE(seen().empty());
}

TEST_F(LookUpRedirectOnTest, RefusedConnectionGivesNoTarget) {
  std::string address;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of the block,
    // leaving an address where connections are refused.
    auto listener = netutil::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.message();
    address = (*listener)->Addr();
  }
  EXPECT_EQ(lookUp("http://" + address + "/relative"), std::nullopt);
}

}  // namespace
}  // namespace http
