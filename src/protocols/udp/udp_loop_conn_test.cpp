#include "protocols/udp/udp_loop_conn.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netutil/dial.h"
#include "netutil/listener.h"
#include "testing_util/lab.h"

namespace udp {
namespace {

using testing_util::Lab;

// A line of the lab (an Ethernet MTU, 1500 bytes) with a plain datagram
// socket at its node and an upload connection to it from the host.
class UdpLoopConnLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::IsRoot()) GTEST_SKIP() << "the line lab needs root";
    auto lab = Lab::Up({"1gbit"});
    ASSERT_TRUE(lab.ok()) << lab.message();
    lab_ = std::move(*lab);
    // A socket keeps the namespace it was made in.
    std::thread([&] {
      ASSERT_TRUE(testing_util::EnterNetns(lab_->NodeNs(1)).ok());
      auto peer = netutil::ListenUdp(Lab::NodeAddr(1) + ":9000");
      ASSERT_TRUE(peer.ok()) << peer.message();
      peer_ = std::move(*peer);
    }).join();
    std::thread([&] {
      ASSERT_TRUE(testing_util::EnterNetns(lab_->HostNs()).ok());
      auto socket = netutil::Dial(netutil::Transport::kUdp, Lab::NodeAddr(1) + ":9000", {});
      ASSERT_TRUE(socket.ok()) << socket.message();
      conn_ = std::make_unique<UdpLoopConn>(std::move(*socket));
    }).join();
  }

  // The next `n` datagrams at the peer.
  std::vector<std::string> Receive(size_t n) {
    std::vector<std::string> got;
    std::string buf(65536, '\0');
    while (got.size() < n) {
      const netutil::IoResult r = peer_->Read(buf.data(), buf.size());
      if (!r.status.ok()) break;
      got.emplace_back(buf.data(), r.count);
    }
    return got;
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<netutil::SocketConn> peer_;
  std::unique_ptr<UdpLoopConn> conn_;
};

// Never an IP fragment: one lost fragment would lose its whole block. Each
// datagram carries its number, refused ones included, so the node can
// count what was lost.
TEST_F(UdpLoopConnLabTest, BlocksGoAsNumberedDatagramsThatFitThePath) {
  ASSERT_TRUE(conn_);
  EXPECT_EQ(conn_->DatagramPayload(), 1500u - 20 - 8);
  const std::string block(32000, '\0');
  const speedtest::IoStep sent = conn_->WriteBlock(block.data(), block.size());
  ASSERT_TRUE(sent.result.status.ok()) << sent.result.status.message();
  EXPECT_EQ(sent.result.count, block.size());
  EXPECT_EQ(sent.sends, 22);
  const std::vector<std::string> datagrams = Receive(22);
  ASSERT_EQ(datagrams.size(), 22u);
  size_t bytes = 0;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    EXPECT_LE(datagrams[i].size(), conn_->DatagramPayload()) << i;
    EXPECT_EQ(protocol::DecodeSeq(datagrams[i]), i);
    bytes += datagrams[i].size();
  }
  EXPECT_EQ(bytes, block.size());

  ASSERT_TRUE(lab_->Police(1, 1000).ok());
  const speedtest::IoStep refused = conn_->WriteBlock(block.data(), block.size());
  EXPECT_TRUE(refused.result.refused) << refused.result.status.message();
  EXPECT_EQ(refused.result.count, 0u);
  EXPECT_EQ(refused.sends, 0);
  EXPECT_EQ(refused.refusals, 22);

  ASSERT_TRUE(lab_->Police(1, 0).ok());
  ASSERT_TRUE(conn_->WriteBlock(block.data(), block.size()).result.status.ok());
  const std::vector<std::string> after = Receive(1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(protocol::DecodeSeq(after[0]), 44u);
}

}  // namespace
}  // namespace udp
