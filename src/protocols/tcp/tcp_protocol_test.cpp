/*
 * Exercises the framed transport over loopback, with the client made by TCPProtocol and the node's
 * end a plain accepted socket. The node side uses the packet functions directly, so frames are
 * checked and supplied independently of the connection class under test. The fixture serves the
 * tests of writing, reading, errors and closing; reachability has its own listener, because it
 * must also be tested after that listener is gone.
 */
#include "protocols/tcp/tcp_protocol.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netutil/listener.h"
#include "protocol/packet.h"

namespace tcp {
namespace {

// A client connected through the transport and the node's end of it.
class TCPProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = netutil::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.message();
    listener_ = std::move(listener).value();
    auto client = protocol_.Connect("127.0.0.1", listener_->Addr(), "", netutil::kIPv4);
    ASSERT_TRUE(client.ok()) << client.message();
    // Connect can finish before this call because the kernel completes the connection in the
    // listen backlog, so one thread is enough for both ends.
    auto node = listener_->Accept();
    ASSERT_TRUE(node.ok()) << node.message();
    client_ = std::move(client).value();
    node_ = std::move(node).value();
  }

  // A failed ASSERT here returns from this helper only; the test is marked failed but goes on.
  void NodeSends(uint16_t type, const std::string& payload) {
    ASSERT_TRUE(protocol::WritePacket(type, payload.data(), payload.size(), *node_).status.ok());
  }

  TCPProtocol protocol_;
  std::unique_ptr<netutil::Listener> listener_;
  std::unique_ptr<netutil::Conn> client_;
  std::unique_ptr<netutil::SocketConn> node_;
};

TEST_F(TCPProtocolTest, WriteSendsOneDataFrame) {
  // Length 0 checks that an empty block still sends a frame, with a count of 8 for the header
  // alone.
  for (const size_t len : {size_t{1000}, size_t{0}, size_t{32000}}) {
    const std::string block(len, 'z');
    const netutil::IoResult written = client_->Write(block.data(), block.size());
    ASSERT_TRUE(written.status.ok()) << "input: " << len << ": " << written.status.message();
    EXPECT_EQ(written.count, len + 8) << "input: " << len;
    const auto frame = protocol::ReadPacket(*node_);
    ASSERT_TRUE(frame.ok()) << "input: " << len << ": " << frame.message();
    EXPECT_EQ(frame->type, protocol::kDataType) << "input: " << len;
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), block) << "input: " << len;
  }
}

TEST_F(TCPProtocolTest, ReadTakesOneFrameOfAnyType) {
  struct Case {
    uint16_t type;
    std::string payload;
    size_t buffer;
    std::string want_in_buffer;  // what was copied; the count is the payload's length
  };
  // The buffers are larger than, equal to and smaller than the payload. In the third case four of
  // ten bytes are copied while the count is still 10.
  const std::vector<Case> cases = {
      {protocol::kDataType, "abcdef", 16, "abcdef"},
      {protocol::kAuthType, "abcdef", 6, "abcdef"},
      {7, "abcdefghij", 4, "abcd"},
      {protocol::kDataType, "", 4, ""},
  };
  // All the frames are queued before the first read, so a read that took too much or too little
  // would upset the cases after it.
  for (const Case& c : cases) NodeSends(c.type, c.payload);
  // The cut frames leave the stream in step: each read finds the next frame.
  for (const Case& c : cases) {
    std::vector<char> buf(c.buffer);
    const netutil::IoResult got = client_->Read(buf.data(), buf.size());
    ASSERT_TRUE(got.status.ok()) << "input: " << c.payload << ": " << got.status.message();
    EXPECT_EQ(got.count, c.payload.size()) << "input: " << c.payload;
    EXPECT_EQ(std::string(buf.data(), c.want_in_buffer.size()), c.want_in_buffer) << "input: " << c.payload;
  }
}

TEST_F(TCPProtocolTest, ReadPassesErrorsOn) {
  // Eight bytes make exactly one header. Its first two, 'H' and 'T', are 0x48 and 0x54, which read
  // as a big-endian number give the 18516 in the message. Nothing is left over, so the read after
  // the node closes meets a plain EOF.
  ASSERT_TRUE(node_->Write("HTTP/1.1", 8).status.ok());
  char buf[16];
  const netutil::IoResult bad = client_->Read(buf, sizeof(buf));
  EXPECT_EQ(bad.status.message(), "invaild header: magic numer is 18516");
  EXPECT_EQ(bad.count, 0u);

  node_.reset();
  EXPECT_TRUE(netutil::IsEof(client_->Read(buf, sizeof(buf)).status));
}

TEST_F(TCPProtocolTest, CloseEndsTheConnection) {
  ASSERT_TRUE(client_->Close().ok());
  char buf[1];
  EXPECT_TRUE(netutil::IsEof(node_->Read(buf, 1).status));
  EXPECT_FALSE(client_->Write("x", 1).status.ok());
  EXPECT_EQ(client_->Write("x", 1).count, 0u);
}

TEST(TCPProtocolReachabilityTest, ReachableWhileSomeoneListens) {
  TCPProtocol protocol;
  auto listener = netutil::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.message();
  // Copied because the address is needed after the listener is destroyed.
  const std::string addr = (*listener)->Addr();
  // The connection is already closed when this returns, but it waits in the listen backlog, so the
  // Accept that follows still gets it and then reads its end.
  EXPECT_TRUE(protocol.IsReachable("", addr, "", netutil::kIPAny).ok());
  // Reachability opens nothing that stays: the node sees its connection end.
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok()) << accepted.message();
  char buf[1];
  EXPECT_TRUE(netutil::IsEof((*accepted)->Read(buf, 1).status));

  // Closing the listener leaves the port with nobody listening, so new connections are refused.
  listener->reset();
  EXPECT_FALSE(protocol.IsReachable("", addr, "", netutil::kIPAny).ok());
  const auto refused = protocol.Connect("", addr, "", netutil::kIPAny);
  EXPECT_EQ(refused.status().message(), "dial tcp " + addr + ": connect: Connection refused");
}

}  // namespace
}  // namespace tcp
