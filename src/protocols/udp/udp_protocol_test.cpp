/*
 * Tests the UDP transport against real sockets on loopback. Peer plays the node: it binds a free
 * port, and each Receive connects it to the sender, which is what lets Send and sender() work
 * afterwards. The fixture's Connect runs that exchange once, so a test can send in both directions
 * as soon as it has its connection. The cases cover datagram boundaries, refused and closed sends,
 * and binding to an address or a device.
 */
#include "protocols/udp/udp_protocol.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netutil/host_port.h"
#include "testing_util/wait.h"

namespace udp {
namespace {

// The node's end: a plain UDP socket on loopback that answers whoever
// sent it the last datagram.
class Peer {
 public:
  // Port "0" lets the kernel pick a free port, which addr() then reports. A failure on the way
  // leaves fd_ at -1, so ok() is false.
  explicit Peer(const std::string& ip = "127.0.0.1") {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // AI_NUMERICHOST keeps name lookups out; the family of the parsed address, IPv4 or IPv6,
    // decides the socket's family.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* list = nullptr;
    if (getaddrinfo(ip.c_str(), "0", &hints, &list) != 0) return;
    fd_ = socket(list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && bind(fd_, list->ai_addr, list->ai_addrlen) != 0) Close();
    freeaddrinfo(list);
  }
  ~Peer() { Close(); }

  bool ok() const { return fd_ >= 0; }
  std::string addr() const { return netutil::LocalAddrOf(fd_); }
  std::string sender() const { return netutil::RemoteAddrOf(fd_); }

  // Receives one datagram and connects to its sender.
  std::string Receive() {
    // Larger than the largest UDP payload, so a datagram is never cut here and comparisons see it
    // whole.
    char buf[65536];
    sockaddr_storage from{};
    socklen_t size = sizeof(from);
    const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return "";
    // Once connected, the socket takes datagrams from this sender only, until another Receive
    // connects it anew.
    connect(fd_, reinterpret_cast<sockaddr*>(&from), size);
    return std::string(buf, static_cast<size_t>(n));
  }
  // Needs an earlier Receive: send() has no destination on a socket that isn't connected.
  void Send(const std::string& datagram) {
    EXPECT_EQ(send(fd_, datagram.data(), datagram.size(), 0), ssize_t(datagram.size()));
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // Resetting to -1 lets a test close the peer early without the destructor closing the same
    // descriptor number again.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class UdpProtocolTest : public ::testing::Test {
 protected:
  // Connects to the peer and makes the peer know the client's address.
  std::unique_ptr<netutil::Conn> Connect(Peer& peer) {
    auto conn = protocol_.Connect("", peer.addr(), "", netutil::kIPAny);
    EXPECT_TRUE(conn.ok()) << conn.message();
    if (!conn.ok()) return nullptr;
    // This exchange takes "hi" off the peer's queue, so the test's own first Receive gets the
    // test's own datagram.
    EXPECT_EQ((*conn)->Write("hi", 2).count, 2u);
    EXPECT_EQ(peer.Receive(), "hi");
    return std::move(conn).value();
  }

  UdpProtocol protocol_;
};

TEST_F(UdpProtocolTest, WriteSendsOneDatagram) {
  Peer peer;
  auto conn = Connect(peer);
  ASSERT_NE(conn, nullptr);
  // The 32000 bytes must arrive in a single Receive, which shows that UdpConn doesn't split a
  // block as the loop form does.
  for (const size_t len : {size_t{1000}, size_t{32000}, size_t{1}}) {
    const std::string block(len, 'u');
    const netutil::IoResult written = conn->Write(block.data(), block.size());
    EXPECT_TRUE(written.status.ok()) << "input: " << len;
    EXPECT_EQ(written.count, len) << "input: " << len;
    EXPECT_EQ(peer.Receive(), block) << "input: " << len;
  }
}

TEST_F(UdpProtocolTest, ReadFillsTheBufferDatagramByDatagram) {
  Peer peer;
  auto conn = Connect(peer);
  ASSERT_NE(conn, nullptr);
  // Into the 10-byte buffer go "abc" (3 bytes), the empty one (still 3), "defg" (7) and then the 3
  // bytes "hij" of the 9-byte datagram; its other 6 never show up. "zz" is left for the second
  // read.
  for (const std::string datagram : {"abc", "", "defg", "hijklmnop", "zz"}) peer.Send(datagram);

  char buf[10];
  const netutil::IoResult got = conn->Read(buf, sizeof(buf));
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  EXPECT_EQ(got.count, 10u);
  // The empty datagram adds nothing; the third one is cut to the space left.
  EXPECT_EQ(std::string(buf, got.count), "abcdefghij");
  // The cut-off rest is lost; the next read starts with the next datagram.
  const netutil::IoResult next = conn->Read(buf, 2);
  ASSERT_TRUE(next.status.ok()) << next.status.message();
  EXPECT_EQ(std::string(buf, next.count), "zz");
}

TEST_F(UdpProtocolTest, RefusedSendsFailWithoutEndingTheConnection) {
  Peer peer;
  auto conn = Connect(peer);
  ASSERT_NE(conn, nullptr);
  peer.Close();
  // The port answers unreachable to one datagram; the kernel then refuses
  // the next send, and the one after it goes out again.
  netutil::IoResult written;
  // The unreachable answer comes back after the send that caused it, so early writes may still
  // succeed. Writing goes on until one fails, and `written` keeps that failing result for the
  // checks below.
  ASSERT_TRUE(testing_util::WaitUntil([&] {
    written = conn->Write("lost", 4);
    return !written.status.ok();
  }));
  EXPECT_TRUE(written.refused) << written.status.message();
  EXPECT_EQ(written.count, 0u);
  EXPECT_TRUE(conn->Write("next", 4).status.ok());
  ASSERT_TRUE(conn->Close().ok());
  const netutil::IoResult closed = conn->Write("late", 4);
  EXPECT_FALSE(closed.status.ok());
  EXPECT_FALSE(closed.refused) << "a closed socket ends the write side";
}

TEST_F(UdpProtocolTest, ConnectBindsTheLocalAddress) {
  // An empty `want_error` means the connection must succeed; `want_sender_ip` is looked at only
  // then.
  struct Case {
    std::string local;
    std::string ipp;
    std::string peer;
    std::string want_sender_ip;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", "", "127.0.0.1", "127.0.0.2", ""},
      {"127.0.0.3", "ipv4", "127.0.0.1", "127.0.0.3", ""},
      {"::1", "", "::1", "::1", ""},
      {"::1", "ipv4", "127.0.0.1", "", "laddr ::1 is invaild"},
      {"127.0.0.1", "ipv6", "::1", "", "laddr 127.0.0.1 is invaild"},
      {"127.1", "", "127.0.0.1", "", "laddr 127.1 is invaild"},
      {"0177.0.0.1", "ipv4", "127.0.0.1", "", "laddr 0177.0.0.1 is invaild"},
  };
  for (const Case& c : cases) {
    const std::string input = c.local + " " + c.ipp;
    Peer peer(c.peer);
    // A host without an IPv6 loopback address can't run the "::1" peers; those cases are skipped,
    // not failed.
    if (!peer.ok()) {
      std::cout << "skipping " << input << ": cannot listen on " << c.peer << "\n";
      continue;
    }
    auto conn = protocol_.Connect(c.local, peer.addr(), "", netutil::IpProto(c.ipp));
    if (!c.want_error.empty()) {
      EXPECT_EQ(conn.status().message(), c.want_error) << "input: " << input;
      continue;
    }
    ASSERT_TRUE(conn.ok()) << "input: " << input << ": " << conn.message();
    // The cast to a reference throws if Connect returned anything other than a UdpConn.
    EXPECT_EQ(dynamic_cast<UdpConn&>(**conn).RemoteAddr(), peer.addr()) << "input: " << input;
    EXPECT_EQ((*conn)->Write("x", 1).count, 1u) << "input: " << input;
    EXPECT_EQ(peer.Receive(), "x") << "input: " << input;
    // sender() is known only because the Receive above connected the peer to whoever sent "x".
    EXPECT_EQ(netutil::SplitHostPort(peer.sender())->host, c.want_sender_ip) << "input: " << input;
  }
}

TEST_F(UdpProtocolTest, ConnectBindsTheDevice) {
  Peer peer;
  // The error has to name the dialed address, the failing option and the device, so the whole text
  // is compared.
  const auto missing = protocol_.Connect("", peer.addr(), "nosuchdev0", netutil::kIPAny);
  EXPECT_EQ(missing.status().message(),
            "dial udp " + peer.addr() + ": setsockopt SO_BINDTODEVICE nosuchdev0: No such device");
}

TEST_F(UdpProtocolTest, EveryPeerIsReachable) {
  // Neither a port with probably no listener nor arguments that can't be parsed change the answer,
  // as none of them is looked at.
  EXPECT_TRUE(protocol_.IsReachable("", "127.0.0.1:9", "", netutil::kIPAny).ok());
  EXPECT_TRUE(protocol_.IsReachable("::1", "not an address", "nosuchdev0", netutil::IpProto("bogus")).ok());
}

}  // namespace
}  // namespace udp
