/*
 * Tests Dial against real loopback sockets and a running loop. The test thread posts the creation
 * of a dial to the loop and blocks on a future that the dial's callback fulfils, so dials are
 * touched on the loop's thread alone. Successful connects, time-outs and invalid addresses are
 * covered, with the blocking netutil::Dial supplying some expected errors, and so is a dial
 * dropped before it can report.
 */
#include "evloop/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netutil/host_port.h"
#include "netutil/listener.h"

namespace evloop {
namespace {

using namespace std::chrono_literals;
using Outcome = base::Result<std::unique_ptr<netutil::SocketConn>>;

// A loopback listener that never accepts and queues one connection at
// most: once its queue is full, further connects hang.
class FullListener {
 public:
  FullListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays zero, so the system picks a free one, which addr() reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_.get(), 0) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
  }
  std::string addr() const { return netutil::LocalAddrOf(fd_.get()); }

 private:
  base::Fd fd_;
};

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_.Start().ok()); }
  // Destroying a dial unwatches its descriptor and cancels its timer, which must happen on the
  // loop's thread, so this runs as the loop's last task.
  void TearDown() override { loop_.Stop([this] { dials_.clear(); }); }

  // Dials on the loop and waits for the outcome.
  Outcome DialAndWait(netutil::Transport transport, const std::string& remote, netutil::DialOptions options) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> outcome = promise->get_future();
    EXPECT_TRUE(loop_.Post([=, this] {
      dials_.push_back(std::make_unique<Dial>(loop_, transport, remote, options,
                                              [promise](Outcome o) { promise->set_value(std::move(o)); }));
    }));
    // Blocks until the loop reports, so calling this on the loop's own thread would deadlock.
    return outcome.get();
  }

  Loop loop_;
  std::vector<std::unique_ptr<Dial>> dials_;  // the loop's
  Timer timer_;  // the loop's
};

TEST_F(DialTest, ConnectsWithoutBlocking) {
  auto listener = netutil::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  Outcome conn = DialAndWait(netutil::Transport::kTcp, (*listener)->Addr(), {});
  ASSERT_TRUE(conn.ok()) << conn.message();
  EXPECT_EQ((*conn)->RemoteAddr(), (*listener)->Addr());
  EXPECT_NE(fcntl((*conn)->fd(), F_GETFL) & O_NONBLOCK, 0) << "the loop's sockets must not block";
}

TEST_F(DialTest, FailsAsTheBlockingDialFails) {
  FullListener full;
  netutil::DialOptions quick;
  quick.timeout = 200ms;
  // Holds the connections open while later dials are tried.
  std::vector<std::unique_ptr<netutil::SocketConn>> queued;
  std::string timeout;
  // The first connects fill the queue; a later one must time out.
  for (int i = 0; i < 8 && timeout.empty(); ++i) {
    Outcome conn = DialAndWait(netutil::Transport::kTcp, full.addr(), quick);
    if (conn.ok()) {
      queued.push_back(std::move(conn).value());
    } else {
      timeout = conn.message();
    }
  }
  EXPECT_EQ(timeout, "dial tcp " + full.addr() + ": i/o timeout");

  netutil::DialOptions v4;
  v4.ipp = netutil::kIPv4;
  // The first address has no port; the second is IPv6 while the options ask for IPv4.
  for (const std::string remote : {"127.0.0.1", "[::1]:53"}) {
    EXPECT_EQ(DialAndWait(netutil::Transport::kUdp, remote, v4).message(),
              netutil::Dial(netutil::Transport::kUdp, remote, v4).message())
        << "input: " << remote;
  }
}

TEST_F(DialTest, ADroppedDialNeverReports) {
  FullListener full;
  std::vector<std::unique_ptr<netutil::SocketConn>> queued;
  netutil::DialOptions quick;
  quick.timeout = 50ms;
  // Fills the listener's queue so that the dial under test stays pending; attempts that time out
  // here are ignored.
  for (int i = 0; i < 4; ++i) {
    Outcome conn = netutil::Dial(netutil::Transport::kTcp, full.addr(), quick);
    if (conn.ok()) queued.push_back(std::move(conn).value());
  }
  std::atomic<int> reported{0};
  std::promise<void> dropped;
  ASSERT_TRUE(loop_.Post([&] {
    // Created and dropped within one task, so the loop has no chance to run the dial's handler or
    // timer in between.
    auto dial =
        std::make_unique<Dial>(loop_, netutil::Transport::kTcp, full.addr(), quick, [&](Outcome) { ++reported; });
    dial.reset();
    dropped.set_value();
  }));
  dropped.get_future().wait();
  // Past the time limit, the dial would have reported by now.
  std::promise<void> later;
  // The wait is 100ms, twice the dial's 50ms limit. The handle is kept in the fixture because
  // dropping it would cancel the timer and leave the test waiting forever.
  ASSERT_TRUE(loop_.Post([&] { timer_ = loop_.At(SteadyClock::now() + 100ms, [&] { later.set_value(); }); }));
  later.get_future().wait();
  EXPECT_EQ(reported, 0);
}

}  // namespace
}  // namespace evloop
