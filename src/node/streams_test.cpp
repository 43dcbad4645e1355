#include "node/streams.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_msg.h"
#include "netutil/conn.h"
#include "node/node_test_support.h"
#include "protocol/packet.h"
#include "testing_util/captured_log.h"
#include "testing_util/fake_clock.h"
#include "testing_util/socket_pair.h"
#include "testing_util/wait.h"

namespace node {
namespace {

using std::chrono_literals::operator""ms;

using Pair = testing_util::SocketPair;

// Sends a signed handshake from `peer` and reads the answer; true when the
// node answered with a frame of its own.
bool Handshake(netutil::SocketConn& peer) {
  const base::Result<std::string> hello = auth::NewAuthMsg();
  if (!hello.ok() || !WriteFrame(peer, protocol::kAuthType, *hello).status.ok()) return false;
  const base::Result<protocol::Packet> answer = protocol::ReadPacket(peer);
  return answer.ok() && answer->type == protocol::kAuthType;
}

// True when `peer` can read at least `n` bytes of zeros.
bool ReadsZeros(netutil::SocketConn& peer, size_t n) {
  std::vector<char> got(n, 1);
  if (!netutil::ReadFull(peer, got.data(), n).status.ok()) return false;
  return std::count(got.begin(), got.end(), 0) == static_cast<long>(n);
}

// Reads what waits on the non-blocking `peer`, without waiting for more.
void Drain(netutil::SocketConn& peer) {
  std::vector<char> buf(256 << 10);
  bool again = false;
  while (peer.TryRead(buf.data(), buf.size(), again).status.ok() && !again) {
  }
}

bool Readable(const netutil::SocketConn& peer) {
  pollfd in{peer.fd(), POLLIN, 0};
  return poll(&in, 1, 0) == 1;
}

class StreamsTest : public ::testing::Test {
 protected:
  void StartStreams(StreamOptions options, base::Clock& clock = base::RealClock()) {
    options.sn = kNodeSn;
    streams_ = std::make_unique<Streams>(2, options, [this] { ++ended_; }, clock);
    ASSERT_TRUE(streams_->Start().ok());
  }

  // Serves `pair`'s served end and returns it.
  Pair& Serve(Pair pair) {
    pairs_.push_back(std::move(pair));
    EXPECT_TRUE(streams_->Add(std::move(pairs_.back().served), log_.logger()).ok());
    return pairs_.back();
  }

  std::vector<nlohmann::json> Ended() { return log_.Lines("stream ended"); }
  std::vector<nlohmann::json> AuthFails() { return log_.Lines("auth fail, closing the connection"); }

  testing_util::CapturedLog log_;
  std::atomic<int> ended_{0};
  std::deque<Pair> pairs_;  // Serve hands out references that must stay valid
  testing_util::FakeClock clock_;
  std::unique_ptr<Streams> streams_;
};

TEST_F(StreamsTest, StreamsToEveryClientAndEndsEachAlone) {
  StartStreams({});
  constexpr int kStreams = 20;
  const std::string block(32000, 'c');
  for (int i = 0; i < kStreams; ++i) {
    Pair& pair = Serve(testing_util::NewSocketPair());
    ASSERT_TRUE(Handshake(*pair.peer)) << "stream " << i;
    ASSERT_TRUE(pair.peer->Write(block.data(), block.size()).status.ok()) << "stream " << i;
  }
  for (Pair& pair : pairs_) ASSERT_TRUE(ReadsZeros(*pair.peer, 1 << 20));

  // Half the clients leave; the others stream on.
  for (int i = 0; i < kStreams; i += 2) pairs_[i].peer.reset();
  ASSERT_TRUE(testing_util::WaitUntil([&] { return ended_ == kStreams / 2; })) << "ended " << ended_;
  for (int i = 1; i < kStreams; i += 2) EXPECT_TRUE(ReadsZeros(*pairs_[i].peer, 1 << 20)) << "stream " << i;
  EXPECT_EQ(streams_->Count(), static_cast<size_t>(kStreams / 2));
  const std::vector<nlohmann::json> ended = Ended();
  ASSERT_EQ(ended.size(), static_cast<size_t>(kStreams / 2));
  for (const nlohmann::json& e : ended) {
    EXPECT_EQ(e["received"], block.size()) << e;
    EXPECT_GE(e["sent"].get<uint64_t>(), 1u << 20) << e;
    EXPECT_NE(e["end"], "") << e;
  }
  EXPECT_TRUE(AuthFails().empty());
}

TEST_F(StreamsTest, ClosesClientsThatDoNotCompleteTheHandshakeInTime) {
  constexpr auto kAuthTimeout = 300ms;
  StartStreams({.auth_timeout = kAuthTimeout});
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"silent", "", "auth time out"},
      {"half a frame", FrameHeader(protocol::kAuthType, 100) + "{", "auth time out"},
      {"a data frame", FrameHeader(protocol::kDataType, 2) + "{}", "not TcpsTpe [0]"},
      {"a frame above the limit", FrameHeader(protocol::kAuthType, protocol::kMaxAuthPayload + 1),
       "exceeds the limit"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    Pair& pair = Serve(testing_util::NewSocketPair());
    ASSERT_TRUE(pair.peer->Write(c.bytes.data(), c.bytes.size()).status.ok()) << "input: " << c.name;
    EXPECT_TRUE(testing_util::PeerSeesEnd(*pair.peer)) << "input: " << c.name;
    if (c.error == "auth time out") {
      EXPECT_GE(Clock::now() - start, kAuthTimeout) << "input: " << c.name;
    }
    ASSERT_TRUE(testing_util::WaitUntil([&] { return AuthFails().size() == pairs_.size(); })) << "input: " << c.name;
    EXPECT_NE(AuthFails().back()["error"].get<std::string>().find(c.error), std::string::npos)
        << "input: " << c.name << " got: " << AuthFails().back();
  }
  EXPECT_TRUE(Ended().empty());
  EXPECT_TRUE(testing_util::WaitUntil([&] { return streams_->Count() == 0; }));
}

TEST_F(StreamsTest, ClosesOnlyTheStreamsThatCannotWrite) {
  constexpr auto kIdle = 200ms;
  StartStreams({.idle_timeout = kIdle}, clock_);
  const auto start = clock_.Now();
  Pair& stuck = Serve(testing_util::NewSocketPair());
  Pair& slow = Serve(testing_util::NewSocketPair());
  ASSERT_TRUE(Handshake(*stuck.peer));
  ASSERT_TRUE(Handshake(*slow.peer));
  // A slow client: reads all that waits once every half idle time, and
  // the node fills its socket again at that time.
  const auto step = [&] {
    clock_.Advance(kIdle / 2);
    Drain(*slow.peer);
    return testing_util::WaitUntil([&] { return Readable(*slow.peer); });
  };
  while (Ended().empty() && clock_.Now() - start < 10 * kIdle) ASSERT_TRUE(step());
  EXPECT_GE(clock_.Now() - start, kIdle);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(step()) << "step " << i;  // three idle times more
  ASSERT_EQ(Ended().size(), 1u);
  EXPECT_EQ(Ended()[0]["end"], "idle time out");
  EXPECT_EQ(streams_->Count(), 1u);
  Drain(*stuck.peer);
  EXPECT_TRUE(testing_util::PeerSeesEnd(*stuck.peer));
}

// A client that stops reading for a minute and then reads as fast as it
// can: the node grants what the stall missed only up to a few blocks, so
// from then on it sends no more than the rate allows, instead of the
// minute's backlog at wire speed.
TEST_F(StreamsTest, AStalledClientGetsAFewBlocksOfItsBacklogOnly) {
  constexpr size_t kBlock = 2000;
  constexpr auto kPerBlock = 10ms;  // at 1.6 Mb/s
  // The pacers' slack of 10 blocks, and a block falling due at either end.
  constexpr uint64_t kFewBlocks = 12;
  StartStreams({.block_bytes = kBlock, .rate = units::Size(1600000)}, clock_);
  Pair& pair = Serve(testing_util::NewSocketPair());
  const timeval patience{.tv_sec = 10, .tv_usec = 0};  // a node that sends nothing fails the test
  setsockopt(pair.peer->fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  ASSERT_TRUE(Handshake(*pair.peer));
  ASSERT_TRUE(ReadsZeros(*pair.peer, kBlock));
  for (int i = 0; i < 5; ++i) {  // at the pace, a block at a time
    clock_.Advance(kPerBlock);
    ASSERT_TRUE(ReadsZeros(*pair.peer, kBlock)) << "block " << i;
  }

  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(ReadsZeros(*pair.peer, 10 * kBlock)) << "the slack is not granted at once";
  constexpr int kSteps = 5;
  for (int i = 0; i < kSteps; ++i) {
    clock_.Advance(kPerBlock);
    ASSERT_TRUE(ReadsZeros(*pair.peer, kBlock)) << "block " << i << " after the stall";
  }
  streams_->Stop();
  ASSERT_EQ(Ended().size(), 1u);
  const uint64_t afterStall = Ended()[0]["sent"].get<uint64_t>() - 6 * kBlock;
  EXPECT_LE(afterStall, (kSteps + kFewBlocks) * kBlock) << "blocks: " << afterStall / kBlock;
}

TEST_F(StreamsTest, StopClosesEveryConnectionAndRefusesNewOnes) {
  StartStreams({});
  for (int i = 0; i < 3; ++i) Serve(testing_util::NewSocketPair());
  ASSERT_TRUE(Handshake(*pairs_[0].peer));
  streams_->Stop();
  EXPECT_EQ(streams_->Count(), 0u);
  EXPECT_EQ(ended_, 3);
  EXPECT_EQ(Ended().size(), 1u);
  EXPECT_EQ(AuthFails().size(), 2u);
  for (Pair& pair : pairs_) {
    Drain(*pair.peer);
    EXPECT_TRUE(testing_util::PeerSeesEnd(*pair.peer));
  }

  Pair late = testing_util::NewSocketPair();
  const base::Status added = streams_->Add(std::move(late.served), log_.logger());
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.message(), "node is stopping");
  EXPECT_TRUE(testing_util::PeerSeesEnd(*late.peer));
  EXPECT_EQ(streams_->Count(), 0u);
}

}  // namespace
}  // namespace node
