// Loopback lines for the tests of the download engine and its watchers:
// download nodes in this process, a fake host that gives the process an SN
// and counters for "lo", and testers measured on "lo" that run on a clock
// the test moves, so their client IDs do not change with the second. For
// tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "apitypes/dispatch.h"
#include "base/stop_signal.h"
#include "netutil/host_port.h"
#include "node/server.h"
#include "protocols/tcpsafe/tcp_safe_protocol.h"
#include "speedtest/speed_tester.h"
#include "testing_util/proc_net_dev.h"
#include "testing_util/captured_log.h"
#include "testing_util/fake_clock.h"
#include "testing_util/fake_host.h"
#include "testing_util/wait.h"
#include "units/size.h"

namespace rx {

inline constexpr units::Size kTestBlock(32768);  // 4096 bytes
inline constexpr int64_t kTestNow = 1700000000;  // the second that dates the client IDs

// An authenticated download node streaming `rate` bits per second on each
// connection (0: as fast as the reader takes it).
class DownloadNode {
 public:
  explicit DownloadNode(units::Size rate = units::Size(0)) : server_(options(rate), common::Logger()) {
    const base::Status started = server_.Start();
    EXPECT_TRUE(started.ok()) << started.message();
    if (started.ok()) address_ = server_.listening().at(0).address;
  }

  const std::string& address() const { return address_; }
  size_t connections() const { return server_.connections(); }

  // As the dispatch service lists it, with a limit of `limitMb` megabits
  // per second in each direction (0: none).
  apitypes::dispatch::NodeInSTResp node(double limitMb = 0) const {
    apitypes::dispatch::NodeInSTResp n;
    n.LimitedBandwidthMb = limitMb;
    const base::Result<netutil::HostPort> split = netutil::SplitHostPort(address_);
    EXPECT_TRUE(split.ok()) << split.message();
    if (!split.ok()) return n;
    n.IP = split->host;
    n.Port = std::stoi(split->port);
    return n;
  }

 private:
  static node::Options options(units::Size rate) {
    node::Options o;
    o.tcpsafe = "127.0.0.1:0";
    o.sn = "NODE_0001";
    o.block_bytes = 4096;
    o.rate = rate;
    return o;
  }

  node::Server server_;
  std::string address_;
};

// A planned download connection from 127.0.0.1.
inline speedtest::ConnSpec ConnTo(const std::string& remote) {
  speedtest::ConnSpec conn;
  conn.RemoteAddr = remote;
  conn.LocalAddr = "127.0.0.1";
  return conn;
}

inline int64_t SumRecvByte(const std::vector<speedtest::SpeedStat>& stats) {
  return std::accumulate(stats.begin(), stats.end(), int64_t{0},
                         [](int64_t sum, const speedtest::SpeedStat& s) { return sum + s.RecvByte; });
}

class WatchTest : public ::testing::Test {
 protected:
  WatchTest()
      : host_({{"/etc/mestra/miner_sn", "TEST_0001\n"},
               {"/proc/net/dev", testing_util::kProcNetDevHeader + testing_util::ProcNetDevLine("lo", 1000, 1000)}}) {
    clock_.SetUnixNow(kTestNow);
  }

  // A download line with the target `targetMb` megabits per second over
  // the tcpsafe transport, as the runner builds it. Its ID follows from
  // `statNic`.
  std::shared_ptr<speedtest::SpeedTester> NewLine(std::vector<speedtest::ConnSpec> conns, double targetMb,
                                                  const std::string& statNic = "lo", int limit = 10) {
    speedtest::Spec spec;
    spec.StatNic = statNic;
    spec.RXBandwidth = units::Size(static_cast<int64_t>(targetMb * 1000000));
    spec.TestDuration = std::chrono::seconds(10);
    spec.SizePerWriteByte = kTestBlock;
    spec.SizePerReadByte = kTestBlock;
    spec.Conns = std::move(conns);
    auto tester = speedtest::NewSpeedTester(stop_, tcpsafe::NewProtocol(log_.logger()), nullptr, limit, log_.logger(),
                                            speedtest::Mode::kRxServer, spec, clock_);
    EXPECT_TRUE(tester.ok()) << tester.message();
    return tester.ok() ? std::shared_ptr<speedtest::SpeedTester>(std::move(*tester)) : nullptr;
  }

  // The ID a client for `conn` gets.
  static std::string ClientID(const speedtest::ConnSpec& conn) {
    return speedtest::makeID(conn.LocalAddr + conn.RemoteAddr, kTestNow);
  }


  testing_util::FakeHost host_;
  testing_util::FakeClock clock_;  // the lines' clients reconnect as the test moves it
  testing_util::CapturedLog log_;
  std::shared_ptr<base::StopSignal> stop_ = std::make_shared<base::StopSignal>();
};

}  // namespace rx
