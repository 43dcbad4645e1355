#include "node/connections.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/wait.h"

namespace node {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// One end served by the registry, the other kept by the test.
struct Pair {
  std::unique_ptr<netutil::SocketConn> served;
  std::unique_ptr<netutil::SocketConn> peer;
};

Pair NewPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {std::make_unique<netutil::SocketConn>(fds[0]), std::make_unique<netutil::SocketConn>(fds[1])};
}

void ReadUntilClosed(netutil::SocketConn& conn) {
  char buf[64];
  while (conn.Read(buf, sizeof(buf)).status.ok()) {
  }
}

// The peer sees the end of the stream.
bool PeerSeesEnd(netutil::SocketConn& peer) {
  char buf[1];
  return netutil::IsEof(peer.Read(buf, 1).status);
}

TEST(NodeConnectionsTest, ClosesAndForgetsAConnectionWhenItsHandlerReturns) {
  Connections conns;
  Pair pair = NewPair();
  ASSERT_TRUE(conns.Start(std::move(pair.served), [](netutil::SocketConn&) {}).ok());
  EXPECT_TRUE(PeerSeesEnd(*pair.peer));
  EXPECT_TRUE(testing_util::WaitUntil([&] { return conns.Count() == 0; }));
}

TEST(NodeConnectionsTest, DeadlineClosesABlockedConnection) {
  Connections conns;
  Pair pair = NewPair();
  const auto start = Connections::Clock::now();
  ASSERT_TRUE(conns
                  .Start(std::move(pair.served),
                         [&conns](netutil::SocketConn& c) {
                           conns.CloseAt(c, Connections::Clock::now() + 100ms);
                           ReadUntilClosed(c);
                         })
                  .ok());
  EXPECT_TRUE(PeerSeesEnd(*pair.peer));
  const auto elapsed = Connections::Clock::now() - start;
  EXPECT_GE(elapsed, 90ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(NodeConnectionsTest, ClearedDeadlineLeavesTheConnectionToItsHandler) {
  Connections conns;
  Pair cleared = NewPair();
  Pair timed = NewPair();
  std::atomic<bool> read_after_deadline = false;
  ASSERT_TRUE(conns
                  .Start(std::move(cleared.served),
                         [&](netutil::SocketConn& c) {
                           conns.CloseAt(c, Connections::Clock::now() + 50ms);
                           conns.CloseAt(c, Connections::Clock::time_point::max());
                           char byte;
                           read_after_deadline = c.Read(&byte, 1).status.ok();
                         })
                  .ok());
  ASSERT_TRUE(conns
                  .Start(std::move(timed.served),
                         [&](netutil::SocketConn& c) {
                           conns.CloseAt(c, Connections::Clock::now() + 100ms);
                           ReadUntilClosed(c);
                         })
                  .ok());
  // Once the later deadline has closed its connection, the cleared one
  // would have fired too.
  ASSERT_TRUE(PeerSeesEnd(*timed.peer));
  ASSERT_TRUE(cleared.peer->Write("x", 1).status.ok());
  EXPECT_TRUE(PeerSeesEnd(*cleared.peer));
  EXPECT_TRUE(read_after_deadline);
}

TEST(NodeConnectionsTest, CloseAllEndsEveryHandlerAndRefusesNewOnes) {
  Connections conns;
  std::vector<Pair> pairs(3);
  for (Pair& p : pairs) {
    p = NewPair();
    ASSERT_TRUE(conns.Start(std::move(p.served), ReadUntilClosed).ok());
  }
  EXPECT_EQ(conns.Count(), 3u);
  conns.CloseAll();
  EXPECT_EQ(conns.Count(), 0u);
  for (Pair& p : pairs) EXPECT_TRUE(PeerSeesEnd(*p.peer));

  Pair late = NewPair();
  const base::Status s = conns.Start(std::move(late.served), ReadUntilClosed);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "node is stopping");
  EXPECT_TRUE(PeerSeesEnd(*late.peer));
}

}  // namespace
}  // namespace node
