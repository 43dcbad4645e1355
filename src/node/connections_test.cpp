/*
 * Exercises Connections on socket pairs, handing the served end to Start and watching the peer end
 * for the close. Handlers either return at once or block in a read, so the close comes from the
 * handler's return, a deadline or CloseAll. Where a result depends on another thread, the tests
 * wait for the peer to see the end or poll Count.
 */
#include "node/connections.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/socket_pair.h"
#include "testing_util/wait.h"

namespace node {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

using Pair = testing_util::SocketPair;

// Returns only when a read fails, so a handler made of it lasts until its connection is closed
// from either side.
void ReadUntilClosed(netutil::SocketConn& conn) {
  char buf[64];
  while (conn.Read(buf, sizeof(buf)).status.ok()) {
  }
}

TEST(NodeConnectionsTest, ClosesAndForgetsAConnectionWhenItsHandlerReturns) {
  Connections conns;
  Pair pair = testing_util::NewSocketPair();
  ASSERT_TRUE(conns.Start(std::move(pair.served), [](netutil::SocketConn&) {}).ok());
  EXPECT_TRUE(testing_util::PeerSeesEnd(*pair.peer));
  // The thread closes the connection before Finish drops it from the count, so the peer can see
  // the end while Count is still 1.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return conns.Count() == 0; }));
}

TEST(NodeConnectionsTest, DeadlineClosesABlockedConnection) {
  Connections conns;
  Pair pair = testing_util::NewSocketPair();
  const auto start = Connections::Clock::now();
  ASSERT_TRUE(conns
                  .Start(std::move(pair.served),
                         [&conns](netutil::SocketConn& c) {
                           conns.CloseAt(c, Connections::Clock::now() + 100ms);
                           ReadUntilClosed(c);
                         })
                  .ok());
  EXPECT_TRUE(testing_util::PeerSeesEnd(*pair.peer));
  const auto elapsed = Connections::Clock::now() - start;
  // start is read before the deadline is set, so a close at the deadline comes at least 100 ms
  // later; 90 ms leaves a margin.
  EXPECT_GE(elapsed, 90ms);
  EXPECT_LT(elapsed, 10s);
}

TEST(NodeConnectionsTest, ClearedDeadlineLeavesTheConnectionToItsHandler) {
  Connections conns;
  Pair cleared = testing_util::NewSocketPair();
  Pair timed = testing_util::NewSocketPair();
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
  ASSERT_TRUE(testing_util::PeerSeesEnd(*timed.peer));
  ASSERT_TRUE(cleared.peer->Write("x", 1).status.ok());
  // With the deadline cleared, the close comes only after the handler returns, so once the peer
  // sees the end the flag has been stored.
  EXPECT_TRUE(testing_util::PeerSeesEnd(*cleared.peer));
  EXPECT_TRUE(read_after_deadline);
}

TEST(NodeConnectionsTest, CloseAllEndsEveryHandlerAndRefusesNewOnes) {
  Connections conns;
  std::vector<Pair> pairs(3);
  for (Pair& p : pairs) {
    p = testing_util::NewSocketPair();
    ASSERT_TRUE(conns.Start(std::move(p.served), ReadUntilClosed).ok());
  }
  EXPECT_EQ(conns.Count(), 3u);
  conns.CloseAll();
  // No polling is needed here: CloseAll joins the janitor, which returns only once live_ is empty.
  EXPECT_EQ(conns.Count(), 0u);
  for (Pair& p : pairs) EXPECT_TRUE(testing_util::PeerSeesEnd(*p.peer));

  Pair late = testing_util::NewSocketPair();
  const base::Status s = conns.Start(std::move(late.served), ReadUntilClosed);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "node is stopping");
  EXPECT_TRUE(testing_util::PeerSeesEnd(*late.peer));
}

}  // namespace
}  // namespace node
