/*
 * Tests a speed test client from config validation to its stop: first the validator on plain
 * configs, then running clients against loopback peers, judged by their counters, the log and what
 * the peers saw. ClientTest owns one tester and a sink node; DownloadClientTest adds a web server
 * for HTTP and CDN bodies. Reconnects and keep-alives follow a fake clock, so a test must advance
 * it to make them due, while waits for a result take real time. Clients are locals of a test body
 * and so end before the fixture's tester, clock and peers.
 */
#include "speedtest/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/host_paths.h"
#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "protocols/http/http_protocol.h"
#include "protocols/tcp/tcp_protocol.h"
#include "protocols/udp/udp_protocol.h"
#include "settings/settings.h"
#include "speedtest/speed_tester.h"
#include "speedtest/test_support.h"
#include "testing_util/captured_log.h"
#include "testing_util/fake_clock.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Valid as it stands, so a case's error comes from that case's own change. The only limiter is on
// the receive side: clearing RXBWLimiter leaves the config with none.
SpeedTestClientConfig ValidConfig() {
  SpeedTestClientConfig cfg;
  cfg.RemoteAddr = "127.0.0.1:9";
  cfg.SizePerWriteByte = kTestBlock;
  cfg.SizePerReadByte = kTestBlock;
  cfg.RXBWLimiter = std::make_shared<ratelimit::Pacer>(100);
  return cfg;
}

// Sizes count bits, so 8000 is 1000 bytes, the 1KB bound. A bandwidth must exceed the bound while
// a block size may equal it: 8000 is refused as rx and accepted as a write block. A bandwidth that
// is set must also carry one block a second: 8001 passes with 8000-bit blocks but not with blocks
// of 4 KiB, 32768 bits. The 1KB check comes first, so 8000 reports that bound although it is below
// one block too.
TEST(ValidateAmendSpeedTestClientConfigTest, RefusesInOrderAndAmendsTheInterval) {
  struct Case {
    std::string name;
    std::function<void(SpeedTestClientConfig&)> change;
    std::string want;  // "" when valid
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"no remote", [](auto& c) { c.RemoteAddr.clear(); }, "'RemoteAddr' is empty"},
      {"rx 8000", [](auto& c) { c.RXBandwidth = units::Size(8000); }, "rx bandwidth 8Kb < 1KB"},
      {"rx 8001 with 1000-byte blocks",
       [](auto& c) {
         c.RXBandwidth = units::Size(8001);
         c.SizePerReadByte = units::Size(8000);
       },
       ""},
      {"rx below one block a second",
       [](auto& c) { c.RXBandwidth = units::Size(8001); }, "rx bandwidth 8Kb < one block of 4KiB per second"},
      {"rx of one block a second", [](auto& c) { c.RXBandwidth = kTestBlock; }, ""},
      {"tx 8000", [](auto& c) { c.TXBandwidth = units::Size(8000); }, "tx bandwidth 8Kb < 1KB"},
      {"tx below a block a second",
       [](auto& c) { c.TXBandwidth = units::Size(16000); }, "tx bandwidth 16Kb < one block of 4KiB per second"},
      {"negative rx", [](auto& c) { c.RXBandwidth = units::Size(-1); }, "rx bandwidth -1b < 1KB"},
      {"write bs 7999", [](auto& c) { c.SizePerWriteByte = units::Size(7999); }, "write bs 1e+03B < 1KB"},
      {"write bs 8000", [](auto& c) { c.SizePerWriteByte = units::Size(8000); }, ""},
      {"read bs 7999", [](auto& c) { c.SizePerReadByte = units::Size(7999); }, "read bs 1e+03B < 1KB"},
      {"no limiter", [](auto& c) { c.RXBWLimiter = nullptr; }, "bandwidth limiter is nil"},
      {"write controller only",
       [](auto& c) {
         // Either limiter is enough: the same null RXBWLimiter is refused when no write controller
         // stands in for it.
         c.RXBWLimiter = nullptr;
         c.TXBWLimiter = std::make_shared<GateController>();
       },
       ""},
  };
  for (const Case& c : cases) {
    SpeedTestClientConfig cfg = ValidConfig();
    c.change(cfg);
    // An OK status has an empty message, so one text comparison covers accepted and refused
    // configs. The odd "1e+03B" is 7999 bits, 999.875 bytes, rounded to three significant digits.
    EXPECT_EQ(ValidateAmendSpeedTestClientConfig(cfg).message(), c.want) << "input: " << c.name;
  }
}

// The amended interval is written into the caller's own config, which is why cfg is read back
// after the call. A positive interval stays as given, even one shorter than the two seconds, such
// as 500ms.
TEST(ValidateAmendSpeedTestClientConfigTest, NonPositiveIntervalBecomesTwoSeconds) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> cases = {
      {0s, 2s}, {-1ms, 2s}, {500ms, 500ms}, {1h, 1h}};
  for (const auto& [given, want] : cases) {
    SpeedTestClientConfig cfg = ValidConfig();
    cfg.ReconnectInterval = given;
    ASSERT_TRUE(ValidateAmendSpeedTestClientConfig(cfg).ok());
    EXPECT_EQ(cfg.ReconnectInterval, want) << "input: " << given.count() << "ns";
  }
}

// One idle tester to own the clients under test, against a sink node. Its
// clients reconnect and keep alive on a clock the test moves.
class ClientTest : public ::testing::Test {
 protected:
  // The tester is built with the fixture's own gate, log and clock, so what a test does to them
  // reaches the tester. The result is checked before the move because a failed one holds no tester
  // to take.
  void SetUp() override {
    auto tester = NewSpeedTester(std::make_shared<base::StopSignal>(), tcp_, gate_, 10, log_.logger(), Mode::kRemoteUrl,
                                 LoopbackSpec({ConnTo(node_.address())}), clock_);
    ASSERT_TRUE(tester.ok()) << tester.message();
    tester_ = std::move(*tester);
  }

  // Moves the clock on a second at a time until `done` holds.
  bool AdvanceUntil(const std::function<bool()>& done) {
    // The condition is checked before each step, so one that already holds leaves the clock alone.
    // The clock can run well ahead of the client's loop between two checks, so more ticks than
    // needed may come due; counts that grow with the ticks should be awaited with a lower bound.
    return testing_util::WaitUntil([&] {
      if (done()) return true;
      clock_.Advance(1s);
      return false;
    });
  }

  // A null controller leaves the config with no limiter at all; the caller must then set
  // RXBWLimiter, or validation refuses it.
  SpeedTestClientConfig FramedConfig(std::shared_ptr<speed_controler::Controller> controller) const {
    SpeedTestClientConfig cfg;
    cfg.RemoteAddr = node_.address();
    cfg.LocalAddr = "127.0.0.1";
    cfg.ReconnectInterval = 1s;
    cfg.SizePerWriteByte = kTestBlock;
    cfg.SizePerReadByte = kTestBlock;
    cfg.TXBWLimiter = std::move(controller);
    return cfg;
  }

  std::unique_ptr<Client> NewClient(const SpeedTestClientConfig& cfg, Mode mode = Mode::kRemoteUrl,
                                    std::shared_ptr<Protocol> proto = nullptr) {
    auto client = NewSpeedTestClient("7", proto ? proto : tcp_, *tester_, mode, cfg);
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function returning
    // void. A failed creation is therefore recorded here and the caller gets null.
    EXPECT_TRUE(client.ok()) << client.message();
    return client.ok() ? std::move(*client) : nullptr;
  }

  std::string ClosedTcpPort() const { return closed_.Address(); }

  std::string ClosedUdpPort() const { return closed_udp_.Address(); }

  testing_util::CapturedLog log_;
  testing_util::FakeClock clock_;
  SinkNode node_;
  const fakedispatch::ClosedPort closed_;
  const fakedispatch::ClosedPort closed_udp_{SOCK_DGRAM};
  std::shared_ptr<Protocol> tcp_ = std::make_shared<tcp::TCPProtocol>();
  std::shared_ptr<GateController> gate_ = std::make_shared<GateController>();
  // Declared last and so destroyed first, while the gate, log, clock and node it was set up with
  // still exist.
  std::unique_ptr<SpeedTester> tester_;
};

// Creating a client runs the same validation as above and puts its own prefix before the
// validator's text.
TEST_F(ClientTest, InvalidConfigIsRefused) {
  SpeedTestClientConfig cfg = FramedConfig(gate_);
  cfg.RemoteAddr.clear();
  const auto client = NewSpeedTestClient("7", tcp_, *tester_, Mode::kRemoteUrl, cfg);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.message(), "validate config failed: 'RemoteAddr' is empty");
}

// The config itself is valid; the mode and the transport do not fit together.
// Protocol::NewCdnConnect returns null for a transport without CDN connects, and the mismatch
// shows at creation, before a client runs.
TEST_F(ClientTest, ACdnClientNeedsATransportThatMakesCdnConnects) {
  const auto client = NewSpeedTestClient("7", tcp_, *tester_, Mode::kCdnUrl, FramedConfig(gate_));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.message(), "validate config failed: the transport makes no cdn connect");
}

TEST_F(ClientTest, FirstConnectComesAtTheStartLaterOnesOnTheTicker) {
  // With an hour between ticks, only a connect at the start can connect.
  SpeedTestClientConfig hourly = FramedConfig(SlowController());
  hourly.ReconnectInterval = 1h;
  RunningClient connected(NewClient(hourly));
  EXPECT_TRUE(testing_util::WaitUntil([&] { return connected->Stat().Connected == 1; }));

  SpeedTestClientConfig refused = FramedConfig(SlowController());
  refused.RemoteAddr = ClosedTcpPort();
  refused.ReconnectInterval = 1500ms;
  RunningClient failing(NewClient(refused));
  // The first failure is the connect at the start. The clock has not moved yet, so the whole 1500
  // ms still lie ahead.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return failing->Stat().ConnectFailedCount >= 1; }));
  clock_.Advance(1499ms);
  // A short look: a correct client has nothing due before the tick.
  EXPECT_FALSE(testing_util::WaitUntil([&] { return failing->Stat().ConnectFailedCount >= 2; }, 100ms));
  // 1499 ms + 1 ms lands exactly on the tick. AdvanceUntil would not do here, since its steps of a
  // second jump over this edge.
  clock_.Advance(1ms);
  ASSERT_TRUE(testing_util::WaitUntil([&] { return failing->Stat().ConnectFailedCount >= 2; }));
}

TEST_F(ClientTest, DownloadSendsOnlyAKeepAlive) {
  // No write controller and no per-connection pacer: a download.
  SpeedTestClientConfig cfg = FramedConfig(nullptr);
  cfg.RXBWLimiter = std::make_shared<ratelimit::Pacer>(100);
  RunningClient client(NewClient(cfg));
  // Keep-alives come due on the fake clock, so a plain wait would not bring the second one.
  ASSERT_TRUE(AdvanceUntil([&] { return client->Stat().SendCount >= 2; }));
  const SpeedStat stat = client->Stat();
  // One byte of payload in an 8-byte frame header per write.
  EXPECT_EQ(stat.SendByte, 9 * stat.SendCount);
  EXPECT_EQ(stat.SendFailedCount, 0);
  EXPECT_EQ(stat.Connected, 1);
}

TEST_F(ClientTest, ADownloadWithAPerConnectionLimitStillWritesAtIt) {
  SpeedTestClientConfig cfg = FramedConfig(nullptr);
  cfg.RXBWLimiter = std::make_shared<ratelimit::Pacer>(100);
  cfg.TXBandwidth = units::Size(20 * kTestBlock.bits());  // 20 blocks a second
  RunningClient client(NewClient(cfg));
  // The clock is not advanced, so these writes cannot be keep-alives that came due on it.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return client->Stat().SendCount >= 5; }));
  // A whole block is 4096 bytes plus the 8-byte header, 4104. Five keep-alives would make 45 bytes
  // and leave a remainder of 45.
  EXPECT_EQ(client->Stat().SendByte % 4104, 0) << "whole blocks, not keep-alives";
}

TEST_F(ClientTest, RefusedDatagramsCountAsFailedSendsAndTheLoopGoesOn) {
  SpeedTestClientConfig cfg = FramedConfig(gate_);
  cfg.RemoteAddr = ClosedUdpPort();
  RunningClient client(NewClient(cfg, Mode::kRemoteUrl, std::make_shared<udp::UdpProtocol>()),
                       [this] { gate_->Open(); });
  constexpr int kWrites = 20;
  gate_->Allow(kWrites);
  // Sent and refused writes both use up the gate's allowance, so the sum comes to rest at 20 and
  // the equality cannot be overshot.
  ASSERT_TRUE(testing_util::WaitUntil([&] {
    const SpeedStat stat = client->Stat();
    return stat.SendCount + stat.SendFailedCount == kWrites;
  }));
  const SpeedStat stat = client->Stat();
  // Each datagram to the closed port makes the kernel refuse the next send.
  EXPECT_GE(stat.SendFailedCount, kWrites / 2 - 1);
  EXPECT_EQ(stat.SendFailedByte, stat.SendFailedCount * 4096);
  // The refusals cost datagrams but not the connection.
  EXPECT_EQ(stat.Connected, 1);
}

TEST_F(ClientTest, FramedWriteCountsTheWholeFrame) {
  RunningClient client(NewClient(FramedConfig(gate_)), [this] { gate_->Open(); });
  gate_->Allow(5);
  ASSERT_TRUE(testing_util::WaitUntil([&] { return client->Stat().SendCount == 5; }));
  const SpeedStat stat = client->Stat();
  EXPECT_EQ(stat.SendByte, 5 * 4104);
  EXPECT_EQ(stat.SendFailedCount, 0);
  EXPECT_EQ(stat.Connected, 1);
  EXPECT_EQ(stat.ID, "7");
}

// The gate lets through three writes and no more, so nothing can be sent between the reset and the
// second copy, and the zeros are exact. The start stamp may stay equal when no time passed, hence
// GE.
TEST_F(ClientTest, ResetWhileConnectedKeepsTheConnection) {
  RunningClient client(NewClient(FramedConfig(gate_)), [this] { gate_->Open(); });
  gate_->Allow(3);
  ASSERT_TRUE(testing_util::WaitUntil([&] { return client->Stat().SendCount == 3; }));
  const SpeedStat before = client->Stat();
  client->Reset();
  const SpeedStat after = client->Stat();
  EXPECT_EQ(after.SendByte, 0);
  EXPECT_EQ(after.SendCount, 0);
  EXPECT_EQ(after.Connected, 1);
  EXPECT_EQ(after.EndAtTs, 0);
  EXPECT_GE(after.StartAtTs, before.StartAtTs);
}

TEST_F(ClientTest, StopEndsABlockedRead) {
  // The sink node never sends, so the read loop waits in its first read.
  RunningClient client(NewClient(FramedConfig(SlowController())));
  ASSERT_TRUE(testing_util::WaitUntil([&] { return client->Stat().SendCount > 0; }));
  client.Stop();
  const SpeedStat stat = client->Stat();
  EXPECT_EQ(stat.RecvCount, 0);
  // The read that the stop interrupts counts as one failed read of the full block asked for, 4096
  // bytes, although nothing arrived.
  EXPECT_EQ(stat.RecvFailedCount, 1);
  EXPECT_EQ(stat.RecvFailedByte, 4096);
  EXPECT_GT(stat.EndAtTs, 0);
  EXPECT_EQ(stat.Connected, 0);
  EXPECT_EQ(tester_->SumByte().second, 4096);
}

// Every healthy test ends with a stop while each connection waits to
// write: that write is no failed send and no error.
TEST_F(ClientTest, StopDropsAWaitingWriteUncounted) {
  RunningClient client(NewClient(FramedConfig(gate_)));
  gate_->Allow(2);
  ASSERT_TRUE(testing_util::WaitUntil([&] { return client->Stat().SendCount == 2; }));
  client.Stop();
  const SpeedStat stat = client->Stat();
  EXPECT_EQ(stat.SendFailedCount, 0);
  EXPECT_EQ(stat.SendFailedByte, 0);
  // Two blocks went out, yet this sum is 0, while the blocked read above gave 4096 in the second
  // sum: in these tests the tester's sums match the failed bytes, not the transferred ones.
  EXPECT_EQ(tester_->SumByte().first, 0);
  for (const auto& [level, msg] : log_.Entries()) EXPECT_NE(level, "error") << msg;
}

TEST_F(ClientTest, ReconnectsAfterThePeerRestarts) {
  RunningClient client(NewClient(FramedConfig(SlowController())));
  ASSERT_TRUE(testing_util::WaitUntil([&] { return client->Stat().SendCount > 0; }));
  node_.Stop();
  // A failed connect proves that the client noticed the loss and tried again while the node was
  // down; only then is the node restarted.
  ASSERT_TRUE(AdvanceUntil([&] { return client->Stat().ConnectFailedCount > 0; }));
  EXPECT_EQ(client->Stat().Connected, 0);
  node_.Restart();
  ASSERT_TRUE(AdvanceUntil([&] { return node_.connections() == 1; }));
  // The node can see the connection before the client has counted it, so the client's state gets a
  // wait of its own.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return client->Stat().Connected == 1; }));
}

// A loopback web server for HTTP and CDN downloads, with the device's SN
// and the CDN settings in place.
class DownloadClientTest : public ClientTest {
 protected:
  // Settings and host root are shared by the whole process, so the old settings are saved first
  // for TearDown to put back. The handlers run on the server's threads and go through mutex_ for
  // the state they share with the test.
  void SetUp() override {
    ClientTest::SetUp();
    saved_ = settings::Current();
    settings::Settings s = saved_;
    s.cdn_key = "0123456789abcdef0123456789abcdef";
    s.cdn_host = "objects.cdn-service.invalid";
    settings::Install(s);
    base::SetHostRoot(host_.path());
    host_.Write("tmp/.efuse_sn", "SN_dl_1");
    server_.Get("/three-blocks", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(3 * 4096, 'x'), "application/octet-stream");
    });
    server_.Get("/cdn/redirect", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.set_redirect("/objects/two-blocks");
    });
    server_.Get("/cdn/direct", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.set_content("no redirect", "text/plain");
    });
    server_.Get("/objects/two-blocks", [](const httplib::Request&, httplib::Response& response) {
      response.status = 206;
      response.set_content(std::string(2 * 4096, 'c'), "application/octet-stream");
    });
    server_.Get("/silent", [this](const httplib::Request& request, httplib::Response&) {
      note(request);
      std::unique_lock<std::mutex> lock(mutex_);
      released_.wait(lock, [this] { return release_; });
    });
    // Binding comes before the listening thread starts, so the port is known here and
    // DownloadConfig can put it into its URLs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(testing_util::WaitUntil([this] { return server_.is_running(); }));
  }

  void TearDown() override {
    {
      // A "/silent" handler may still be waiting. It must be released before the join, because the
      // listening thread finishes its handlers before it returns.
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
    base::SetHostRoot("");
    settings::Install(saved_);
  }

  void note(const httplib::Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The path comes without the query, so signed requests with different parameters count under
    // one key.
    ++hits_[request.path];
    if (!request.has_param("sign") || !request.has_param("t")) unsigned_ = true;
  }

  // A path not asked for yet gives 0, as the lookup inserts it. The caller must not hold mutex_,
  // which is not recursive.
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_[path];
  }

  SpeedTestClientConfig DownloadConfig(const std::string& path) const {
    SpeedTestClientConfig cfg;
    cfg.RemoteAddr = "http://127.0.0.1:" + std::to_string(port_) + path;
    cfg.ReconnectInterval = 1s;
    cfg.SizePerWriteByte = kTestBlock;
    cfg.SizePerReadByte = kTestBlock;
    cfg.RXBWLimiter = std::make_shared<ratelimit::Pacer>(1000);
    return cfg;
  }

  std::unique_ptr<Client> NewCdnClient(const SpeedTestClientConfig& cfg) {
    return NewClient(cfg, Mode::kCdnUrl, std::make_shared<http::HTTPProtocol>());
  }

  // The first copy that shows a failed read: the end of the first body.
  static SpeedStat AtFirstEnd(RunningClient& client) {
    SpeedStat stat;
    EXPECT_TRUE(testing_util::WaitUntil([&] {
      stat = client->Stat();
      return stat.RecvFailedCount > 0;
    }));
    return stat;
  }

  settings::Settings saved_;
  testing_util::TempDir host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, int> hits_;
  bool unsigned_ = false;
  std::condition_variable released_;
  bool release_ = false;  // "/silent" answers nothing until then
};

// The body of 12288 bytes fills three blocks. The fourth read finds the end and counts as a failed
// read of the 4096 bytes it asked for.
TEST_F(DownloadClientTest, HttpConnectionReadsOneBodyToItsEnd) {
  RunningClient client(
      NewClient(DownloadConfig("/three-blocks"), Mode::kRemoteUrl, std::make_shared<http::HTTPProtocol>()));
  const SpeedStat stat = AtFirstEnd(client);
  EXPECT_EQ(stat.SendCount, 0);
  EXPECT_EQ(stat.RecvCount, 3);
  EXPECT_EQ(stat.RecvByte, 3 * 4096);
  EXPECT_EQ(stat.RecvFailedCount, 1);
  EXPECT_EQ(stat.RecvFailedByte, 4096);
}

TEST_F(DownloadClientTest, StopEndsADownloadStillWaitingForItsAnswer) {
  RunningClient client(NewClient(DownloadConfig("/silent"), Mode::kRemoteUrl, std::make_shared<http::HTTPProtocol>()));
  // The request must have reached the server before the stop, or the test would not cover a
  // connect that waits for its answer.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return hits("/silent") == 1; }));
  // Stop runs on another thread so that its return can be timed. The server holds its answer back
  // until TearDown, so only the stop itself can end the wait.
  std::future<void> stopped = std::async(std::launch::async, [&] { client.Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  const SpeedStat stat = client->Stat();
  EXPECT_GT(stat.EndAtTs, 0);
  EXPECT_EQ(stat.Connected, 0);
  // A connect cancelled by the stop is no failed connect, and no read was started.
  EXPECT_EQ(stat.ConnectFailedCount, 0);
  EXPECT_EQ(stat.RecvCount + stat.RecvFailedCount, 0);
}

TEST_F(DownloadClientTest, CdnClientDownloadsTheRedirectTargetOnly) {
  RunningClient redirected(NewCdnClient(DownloadConfig("/cdn/redirect")));
  RunningClient direct(NewCdnClient(DownloadConfig("/cdn/direct")));

  const SpeedStat stat = AtFirstEnd(redirected);
  EXPECT_EQ(stat.RecvCount, 2);
  EXPECT_EQ(stat.RecvByte, 2 * 4096);

  // Once the second attempt came, the first one was over: it found no
  // target, and nothing was counted.
  ASSERT_TRUE(AdvanceUntil([&] { return hits("/cdn/direct") >= 2; }));
  const SpeedStat none = direct->Stat();
  EXPECT_EQ(none.ConnectFailedCount, 0);
  EXPECT_EQ(none.RecvCount + none.RecvFailedCount, 0);
  EXPECT_EQ(none.Connected, 0);
  // Locked only now, because the condition above calls hits(), which takes the same mutex. It is
  // released before the two clients end, so a handler waiting in note() can finish.
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_FALSE(unsigned_);
}

TEST_F(DownloadClientTest, CdnClientAsksNothingPastItsDeadline) {
  SpeedTestClientConfig cfg = DownloadConfig("/cdn/redirect");
  cfg.Deadline = SteadyClock::now();
  RunningClient client(NewCdnClient(cfg));
  // The log line marks an attempt that is over; without this wait, zero hits could just mean that
  // nothing had been tried yet.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return log_.Has("info", "cdn remote addr: "); }));
  EXPECT_EQ(hits("/cdn/redirect"), 0);
  EXPECT_EQ(client->Stat().ConnectFailedCount, 0);
}

TEST_F(DownloadClientTest, AnUnsendableSnIsLoggedOnceAndNoCdnRequestIsMade) {
  // Replaces the SN from SetUp with one holding a control character, before either client exists.
  host_.Write("tmp/.efuse_sn", "SN_dl\x01");
  RunningClient first(NewCdnClient(DownloadConfig("/cdn/redirect")));
  RunningClient second(NewCdnClient(DownloadConfig("/cdn/redirect")));
  const auto warned = [&] {
    int n = 0;
    for (const std::string& m : log_.Messages("warn")) n += m.starts_with("no cdn request can be made: ");
    return n;
  };
  // Two attempts of each client, a second apart.
  ASSERT_TRUE(AdvanceUntil([&] {
    int attempts = 0;
    // The exact comparison picks the attempts that ended without an address, as nothing follows
    // the prefix.
    for (const std::string& m : log_.Messages("info")) attempts += m == "cdn remote addr: ";
    return attempts >= 4;
  }));
  // One warning stands for both clients and their repeated attempts.
  EXPECT_EQ(warned(), 1);
  EXPECT_EQ(hits("/cdn/redirect"), 0);
}

}  // namespace
}  // namespace speedtest
