/*
 * Runs Sinks over socket pairs: the served end goes to the event loops while the test writes to
 * the peer end and watches what becomes of it. The fixture keeps the pairs, counts the end
 * callbacks and captures the log, whose closing lines carry the byte and frame totals. Most tests
 * use real time and wait for a condition; the idle test drives a fake clock so that sweeps happen
 * when it says. StartSinks must come before Serve.
 */
#include "node/sinks.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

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

std::string Frame(uint32_t length) { return FrameHeader(protocol::kDataType, length) + std::string(length, 'x'); }

// Bytes `peer` wrote that the other end has not read yet.
int Unread(const netutil::SocketConn& peer) {
  // A failed ioctl gives -1, which a caller waiting for 0 cannot mistake for an emptied queue.
  int bytes = -1;
  return ioctl(peer.fd(), SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

class SinksTest : public ::testing::Test {
 protected:
  // Serves `pair`'s served end and returns it.
  Pair& Serve(Pair pair) {
    // The pair is stored first and its served end moved out afterwards, so the peer stays open for
    // the test after Sinks owns the other end.
    pairs_.push_back(std::move(pair));
    EXPECT_TRUE(sinks_->Add(std::move(pairs_.back().served), log_.logger()).ok());
    return pairs_.back();
  }

  void StartSinks(std::chrono::milliseconds idle_timeout, base::Clock& clock = base::RealClock()) {
    // The callback runs on the threads of both loops, hence the atomic counter.
    sinks_ = std::make_unique<Sinks>(2, idle_timeout, [this] { ++ended_; }, clock);
    ASSERT_TRUE(sinks_->Start().ok());
  }

  std::vector<nlohmann::json> Closed() { return log_.Lines("connection closed"); }

  testing_util::CapturedLog log_;
  std::atomic<int> ended_{0};
  std::deque<Pair> pairs_;  // Serve hands out references that must stay valid
  // For loops that sweep only when the test moves this clock past their
  // next sweep, so the test, not the scheduler, decides what a sweep finds.
  testing_util::FakeClock clock_;
  // Declared last and so destroyed first: its loops still use the clock, the log and the counter
  // above until they are joined.
  std::unique_ptr<Sinks> sinks_;
};

TEST_F(SinksTest, FollowsTheFramesOfEveryConnectionToItsEnd) {
  StartSinks(std::chrono::seconds(10));
  constexpr int kConns = 50;
  // Frames cut anywhere by the writes, an empty one and one larger than a read.
  const std::string stream = Frame(0) + Frame(32000) + Frame(300000) + Frame(7);
  for (int i = 0; i < kConns; ++i) {
    Pair& pair = Serve(testing_util::NewSocketPair());
    // Moves the cut by 997 bytes per connection: 1, 998, 1995 and so on up to 48854. The first
    // splits the header of the empty frame, later ones fall in the payloads of the second and
    // third. The stream is longer than that, so neither write is empty.
    const size_t cut = 1 + static_cast<size_t>(i) * 997 % stream.size();
    ASSERT_TRUE(pair.peer->Write(stream.data(), cut).status.ok());
    ASSERT_TRUE(pair.peer->Write(stream.data() + cut, stream.size() - cut).status.ok());
  }
  // Add counts a connection before its loop has seen it, so this needs no waiting.
  EXPECT_EQ(sinks_->Count(), static_cast<size_t>(kConns));
  for (Pair& pair : pairs_) (void)pair.peer->Close();

  // The callback comes last, after the closing line is logged and the count lowered, so once it
  // has run 50 times the checks below can read both directly.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return ended_ == kConns; })) << "ended " << ended_;
  EXPECT_EQ(sinks_->Count(), 0u);
  const std::vector<nlohmann::json> closed = Closed();
  ASSERT_EQ(closed.size(), static_cast<size_t>(kConns));
  for (const nlohmann::json& c : closed) {
    EXPECT_EQ(c["bytes"], stream.size());
    EXPECT_EQ(c["frames"], 4);
    EXPECT_EQ(c["end"], "EOF");
  }
}

TEST_F(SinksTest, ClosesAConnectionWhoseHeaderItRefuses) {
  StartSinks(std::chrono::seconds(10));
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The last row shows that the parser still checks headers after it has accepted and skipped a
  // frame.
  const std::vector<Case> cases = {
      {"wrong magic", std::string(protocol::kHeaderSize, 'G'), "magic"},
      {"length beyond the limit", FrameHeader(protocol::kDataType, protocol::kMaxPayload + 1), "exceeds the limit"},
      {"bad header after a good frame", Frame(10) + "GET / HTTP/1.1\r\n", "magic"},
  };
  for (const Case& c : cases) {
    Pair& pair = Serve(testing_util::NewSocketPair());
    ASSERT_TRUE(pair.peer->Write(c.bytes.data(), c.bytes.size()).status.ok()) << "input: " << c.name;
    EXPECT_TRUE(testing_util::PeerSeesEnd(*pair.peer)) << "input: " << c.name;
    // One connection is added per case, so the totals match when this one is closed. Its refusal
    // is logged before its closing line and is therefore the newest.
    ASSERT_TRUE(testing_util::WaitUntil([&] { return Closed().size() == pairs_.size(); })) << "input: " << c.name;
    const std::vector<nlohmann::json> refused = log_.Lines("frame refused, closing the connection");
    ASSERT_EQ(refused.size(), pairs_.size()) << "input: " << c.name;
    EXPECT_NE(refused.back()["error"].get<std::string>().find(c.error), std::string::npos)
        << "input: " << c.name << " got: " << refused.back();
  }
  EXPECT_TRUE(testing_util::WaitUntil([&] { return sinks_->Count() == 0; }));
}

TEST_F(SinksTest, ClosesOnlyTheConnectionsThatBringNothing) {
  constexpr auto kIdle = 200ms;
  StartSinks(kIdle, clock_);
  const auto start = clock_.Now();
  Pair& silent = Serve(testing_util::NewSocketPair());
  Pair& slow = Serve(testing_util::NewSocketPair());
  // The pace of a slow line: a frame every half idle time, read by the
  // sweep that time brings.
  const std::string frame = Frame(100);
  // Each step moves time by 100 ms and waits until the frame is read before the next one. Without
  // that wait the clock could run ahead of the loop and make the slow connection look idle.
  const auto step = [&] {
    if (!slow.peer->Write(frame.data(), frame.size()).status.ok()) return false;
    clock_.Advance(kIdle / 2);
    return testing_util::WaitUntil([&] { return Unread(*slow.peer) == 0; });
  };
  while (Closed().empty() && clock_.Now() - start < 10 * kIdle) ASSERT_TRUE(step());
  // The start was taken before either connection was served, so a silent one closed earlier than
  // 200 ms would show here.
  EXPECT_GE(clock_.Now() - start, kIdle);
  EXPECT_TRUE(testing_util::PeerSeesEnd(*silent.peer));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(step()) << "step " << i;  // three idle times more
  // Still a single closing line, so the slow connection outlived the silent one.
  ASSERT_EQ(Closed().size(), 1u);
  EXPECT_EQ(Closed()[0]["end"], "idle time out");
  // The count drops just after the close is logged, on the sink's loop.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return sinks_->Count() == 1u; })) << sinks_->Count();
}

TEST_F(SinksTest, StopClosesEveryConnectionAndRefusesNewOnes) {
  StartSinks(std::chrono::seconds(10));
  for (int i = 0; i < 3; ++i) Serve(testing_util::NewSocketPair());
  sinks_->Stop();
  // Stop has joined the loops by now, so the totals are final and read without waiting.
  EXPECT_EQ(sinks_->Count(), 0u);
  EXPECT_EQ(ended_, 3);
  for (Pair& pair : pairs_) EXPECT_TRUE(testing_util::PeerSeesEnd(*pair.peer));

  Pair late = testing_util::NewSocketPair();
  const base::Status added = sinks_->Add(std::move(late.served), log_.logger());
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.message(), "node is stopping");
  // The refused connection is dropped inside Add, which closes its end, and the count raised on
  // entry is lowered again.
  EXPECT_TRUE(testing_util::PeerSeesEnd(*late.peer));
  EXPECT_EQ(sinks_->Count(), 0u);
}

}  // namespace
}  // namespace node
