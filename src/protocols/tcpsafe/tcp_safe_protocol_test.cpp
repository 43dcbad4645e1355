#include "protocols/tcpsafe/tcp_safe_protocol.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/host_paths.h"
#include "netutil/listener.h"
#include "protocol/packet.h"
#include "testing_util/captured_log.h"
#include "testing_util/socket_pair.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace tcpsafe {
namespace {

// A tcpSafeConn over a loopback connection (the handshake is tested with
// the protocol's own functions) and the node's end of it.
class TcpSafeConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = testing_util::NewLoopbackPair();
    ASSERT_TRUE(pair.ok()) << pair.message();
    conn_ = std::make_unique<tcpSafeConn>(std::move(pair->served));
    node_ = std::move(pair->peer);
  }

  std::unique_ptr<tcpSafeConn> conn_;
  std::unique_ptr<netutil::SocketConn> node_;
};

TEST_F(TcpSafeConnTest, ReadFillsTheBuffer) {
  struct Case {
    std::vector<std::string> pieces;  // sent one by one, then the node closes
    size_t want_count;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {{"abcd", "efgh"}, 8, ""},
      {{"a", "b", "cdefghXYZ"}, 8, ""},
      {{}, 0, "EOF"},
      {{"abc"}, 3, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh connection for each case
    std::string sent;
    std::thread node([&] {
      for (const std::string& piece : c.pieces) {
        EXPECT_TRUE(node_->Write(piece.data(), piece.size()).status.ok());
        sent += piece;
      }
      ::shutdown(node_->fd(), SHUT_WR);
    });
    char buf[8];
    const netutil::IoResult got = conn_->Read(buf, sizeof(buf));
    node.join();
    EXPECT_EQ(got.count, c.want_count) << "input: " << sent;
    EXPECT_EQ(got.status.message(), c.want_error) << "input: " << sent;
    EXPECT_EQ(std::string(buf, got.count), sent.substr(0, got.count)) << "input: " << sent;
  }
}

TEST_F(TcpSafeConnTest, WriteSendsTheBlockUnframed) {
  const std::string block(1 << 20, 'q');
  netutil::IoResult written;
  std::thread writer([&] { written = conn_->Write(block.data(), block.size()); });
  std::string got(block.size() + 1, '\0');
  const netutil::IoResult read = netutil::ReadFull(*node_, got.data(), block.size());
  writer.join();
  ASSERT_TRUE(written.status.ok()) << written.status.message();
  EXPECT_EQ(written.count, block.size());
  ASSERT_TRUE(read.status.ok()) << read.status.message();
  got.resize(block.size());
  EXPECT_TRUE(got == block);
}

// The bytes queued unread on `fd`.
int Queued(int fd) {
  int queued = -1;
  return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

// The peer's end of the stream has arrived on `fd`.
bool Ended(int fd) {
  pollfd watched{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return poll(&watched, 1, 0) == 1;
}

// A batch read takes the whole blocks that have arrived, at most the
// batch's, and keeps a block's part for the next call; the end of the
// stream ends the block under way. Blocks of 4 bytes, batches of 3.
TEST(TcpSafeLoopConnTest, ReadBlocksTakesTheWholeBlocksThatArrived) {
  struct Step {
    std::string sent;  // by the node before the read
    bool close;        // the node ends the stream after it
    bool again;
    size_t count;
    int64_t blocks;
    std::string error;
  };
  const std::vector<std::vector<Step>> cases = {
      {{"abcdefghij", false, false, 8, 2, ""}, {"", false, true, 0, 1, ""}, {"kl", false, false, 4, 1, ""}},
      {{"abcdefghijklmn", false, false, 12, 3, ""}, {"", false, true, 0, 1, ""}},
      {{"abcdefghijklm", true, false, 12, 3, ""}, {"", false, false, 1, 1, "unexpected EOF"}},
      {{"abcdefgh", true, false, 8, 2, ""}, {"", false, false, 0, 1, "EOF"}},
  };
  for (const auto& steps : cases) {
    auto pair = testing_util::NewLoopbackPair();
    ASSERT_TRUE(pair.ok()) << pair.message();
    const std::unique_ptr<netutil::SocketConn> node = std::move(pair->peer);
    const int fd = pair->served->fd();
    tcpSafeLoopConn conn(std::move(pair->served));
    std::string input;
    for (const Step& step : steps) {
      input += step.sent + (step.close ? "|" : "") + " ";
      const int queued = Queued(fd) + static_cast<int>(step.sent.size());
      ASSERT_TRUE(node->Write(step.sent.data(), step.sent.size()).status.ok());
      if (step.close) ::shutdown(node->fd(), SHUT_WR);
      ASSERT_TRUE(testing_util::WaitUntil([&] { return Queued(fd) == queued && (!step.close || Ended(fd)); }))
          << "input: " << input;
      const speedtest::IoStep got = conn.ReadBlocks(4, 3);
      EXPECT_EQ(got.again, step.again) << "input: " << input;
      EXPECT_EQ(got.result.count, step.count) << "input: " << input;
      EXPECT_EQ(got.blocks, step.blocks) << "input: " << input;
      EXPECT_EQ(got.result.status.message(), step.error) << "input: " << input;
    }
  }
}

// A node that answers the handshake by echoing the client's frame, which
// carries a valid signature, then keeps the connection until the client
// closes it.
class EchoNode {
 public:
  EchoNode() : listener_(std::move(netutil::Listener::Listen("127.0.0.1:0")).value()), thread_([this] { Serve(); }) {}
  ~EchoNode() {
    (void)listener_->Close();
    thread_.join();
  }
  std::string addr() const { return listener_->Addr(); }

 private:
  void Serve() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn.ok()) return;
      const auto hello = protocol::ReadPacket(**conn);
      if (!hello.ok()) continue;
      (void)protocol::WritePacket(hello->type, hello->payload.data(), hello->payload.size(), **conn);
      char byte;
      while ((*conn)->Read(&byte, 1).status.ok()) {
      }
    }
  }

  std::unique_ptr<netutil::Listener> listener_;
  std::thread thread_;
};

class TcpSafeProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.Write("tmp/miner_sn", "TEST_0001\n");
    base::SetHostRoot(host_.path());
  }
  void TearDown() override { base::SetHostRoot(""); }

  testing_util::TempDir host_;
  std::shared_ptr<speedtest::Protocol> protocol_ = NewProtocol({});
};

// The SN that signs each handshake is read afresh, and the run's logger
// says which one it was (masked) or why a file was refused.
TEST_F(TcpSafeProtocolTest, HandshakeLogsTheSnToTheRunsLogger) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // beside tmp/miner_sn, which holds TEST_0001
    std::vector<testing_util::CapturedLog::Entry> logged;
  };
  const std::vector<Case> cases = {
      {"good SN", {}, {{"info", "SN isTE*****01"}}},
      {"first file without _", {{"etc/mestra/miner_sn", "ABCDEF\n"}},
       {{"warn", "SN not have _"}, {"info", "SN isTE*****01"}}},
      {"too short first", {{"etc/mestra/miner_sn", "A_B"}}, {{"info", "SN isTE*****01"}}},
  };
  for (const Case& c : cases) {
    const testing_util::TempDir root;
    root.Write("tmp/miner_sn", "TEST_0001\n");
    for (const auto& [path, content] : c.files) root.Write(path, content);
    base::SetHostRoot(root.path());
    testing_util::CapturedLog log;
    EchoNode node;
    EXPECT_TRUE(NewProtocol(log.logger())->IsReachable("", node.addr(), "", netutil::kIPAny).ok())
        << "input: " << c.name;
    EXPECT_EQ(log.Entries(), c.logged) << "input: " << c.name;
  }
}

TEST_F(TcpSafeProtocolTest, ConnectRunsTheHandshake) {
  EchoNode node;
  {
    auto conn = protocol_->Connect("127.0.0.1", node.addr(), "", netutil::kIPAny);
    ASSERT_TRUE(conn.ok()) << conn.message();
    EXPECT_NE(dynamic_cast<tcpSafeConn*>(conn->get()), nullptr);
  }
  // The node serves one connection at a time; the first one is gone now.
  EXPECT_TRUE(protocol_->IsReachable("", node.addr(), "", netutil::kIPAny).ok());
}

TEST_F(TcpSafeProtocolTest, UnreachableWithoutAHandshake) {
  // A plain listener accepts the connection and answers nothing; the node
  // hangs up at once so the watchdog does not have to fire.
  auto listener = netutil::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.message();
  std::thread hang_up([&] { (void)(*listener)->Accept(); });
  EXPECT_FALSE(protocol_->IsReachable("", (*listener)->Addr(), "", netutil::kIPAny).ok());
  hang_up.join();

  const std::string addr = (*listener)->Addr();
  listener->reset();
  EXPECT_FALSE(protocol_->IsReachable("", addr, "", netutil::kIPAny).ok());
  EXPECT_EQ(protocol_->Connect("", addr, "", netutil::kIPAny).status().message(),
            "dial tcp " + addr + ": connect: Connection refused");
}

}  // namespace
}  // namespace tcpsafe
