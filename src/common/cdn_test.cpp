#include "common/cdn.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/host_paths.h"
#include "netutil/listener.h"
#include "settings/settings.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace common {
namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kCdnHost[] = "objects.cdn-service.invalid";
constexpr char kSn[] = "SN_cdn_42";
// "http://", a 38-character host and "/": 46 characters.
constexpr char kBase[] = "http://cdn-lb.speedtest-objects.example.inval/";

class CdnSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings::Current();
    settings::Settings s = saved_;
    s.cdn_key = kKey;
    s.cdn_host = kCdnHost;
    settings::Install(s);
  }
  void TearDown() override { settings::Install(saved_); }

 private:
  settings::Settings saved_;
};

using GetAuthenticationURLTest = CdnSettings;

TEST_F(GetAuthenticationURLTest, SignsThePathWithKeyAndHexTime) {
  struct Case {
    std::string url;
    int64_t now;
    std::string want;
  };
  const std::string base = kBase;
  const std::vector<Case> cases = {
      {base + "st/4f1c2e.bin", 1700000000,
       base + "st/4f1c2e.bin?sign=5fced730ec3eec7e084233f0dc5a738b&t=6553f100"},
      {base, 1700000000, base + "?sign=a21a6521bd062ba412cd4dc121506efd&t=6553f100"},
      {base + "a", 0, base + "a?sign=f9ff94244717eb1f227d52307cc7193e&t=0"},
      // Shorter than a CDN URL: the signed path is empty.
      {"http://short/x", 1700000000, "http://short/x?sign=eeb539417e20049b7815b46b96f88e7d&t=6553f100"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetAuthenticationURL(c.url, c.now), c.want) << "input: " << c.url << " at " << c.now;
  }
}

// What the CDN saw of one request.
struct Seen {
  std::string path;
  std::string host;
  std::string req_sn;
  std::string sign;
  std::string t;
};

// A loopback CDN that redirects, answers directly, and notes each request.
class GetRedirectUrlTest : public CdnSettings {
 protected:
  void SetUp() override {
    CdnSettings::SetUp();
    base::SetHostRoot(host_.path());
    host_.Write("tmp/.efuse_sn", kSn);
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
    server_.Get("/located", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Location", "../hint/9.bin");
      response.set_content("ok", "text/plain");
    });
    server_.Get("/direct", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(8 << 20, 'd'), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(testing_util::WaitUntil([this] { return server_.is_running(); }));
  }

  void TearDown() override {
    server_.stop();
    thread_.join();
    base::SetHostRoot("");
    CdnSettings::TearDown();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  testing_util::TempDir host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(GetRedirectUrlTest, TargetIsTheResolvedLocation) {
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
    if (want && want->front() == '/') want = url(*want);
    EXPECT_EQ(GetRedirectUrl(GetAuthenticationURL(url(c.path), 1700000000)), want) << "input: " << c.path;
  }
  const std::vector<Seen> requests = seen();
  ASSERT_EQ(requests.size(), cases.size()) << "no redirect is followed";
  for (const Seen& s : requests) {
    EXPECT_EQ(s.host, kCdnHost) << "input: " << s.path;
    EXPECT_EQ(s.req_sn, kSn) << "input: " << s.path;
    EXPECT_EQ(s.sign.size(), 32u) << "input: " << s.path;
    EXPECT_EQ(s.t, "6553f100") << "input: " << s.path;
  }
}

TEST_F(GetRedirectUrlTest, SnFileLineBreaksAreNotSent) {
  host_.Write("tmp/.efuse_sn", std::string(kSn) + "\n");
  EXPECT_EQ(GetRedirectUrl(url("/relative")), url("/objects/7.bin"));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen().front().req_sn, kSn);
}

TEST_F(GetRedirectUrlTest, SnThatWouldSplitTheRequestSendsNothing) {
  host_.Write("tmp/.efuse_sn", "SN_cdn_42\r\nX-Injected: 1");
  EXPECT_EQ(GetRedirectUrl(url("/relative")), std::nullopt);
  EXPECT_TRUE(seen().empty());
}

TEST_F(GetRedirectUrlTest, RefusedConnectionGivesNoTarget) {
  std::string address;
  {
    auto listener = netutil::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.message();
    address = (*listener)->Addr();
  }
  EXPECT_EQ(GetRedirectUrl("http://" + address + "/relative"), std::nullopt);
}

}  // namespace
}  // namespace common
