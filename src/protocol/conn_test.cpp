/*
 * Runs the dial and the handshake against small nodes on loopback, each a listener with one thread
 * that plays a scripted part: answering well, echoing, answering wrongly or staying silent. The
 * fixture gives the process a host root with a known SN and a known salt, which client and node
 * share because both live in this process. Tests compare exact error texts and then ask the node
 * whether it saw the connection close. The failure scripts serve twice, for the blocking handshake
 * and for the one on an event loop, so that both must end alike.
 */
#include "protocol/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_msg.h"
#include "base/host_paths.h"
#include "netutil/host_port.h"
#include "netutil/listener.h"
#include "protocol/loop_conn.h"
#include "protocol/packet.h"
#include "settings/settings.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace protocol {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

constexpr char kTestSalt[] = "0123456789abcdef0123456789abcdef";

// A speed-test node on loopback that serves its first connection with
// `serve`, then waits until the client closes it.
class Node {
 public:
  using Serve = std::function<void(netutil::SocketConn&)>;

  // When listening fails, listener_ stays null and no thread starts; addr() is then empty and the
  // destructor has nothing to join. The thread starts last because Run uses listener_ at once.
  explicit Node(Serve serve, const std::string& address = "127.0.0.1:0") {
    auto listener = netutil::Listener::Listen(address);
    if (!listener.ok()) {
      ADD_FAILURE() << listener.message();
      return;
    }
    listener_ = std::move(listener).value();
    thread_ = std::thread([this, serve = std::move(serve)] { Run(serve); });
  }

  // Ends the thread wherever it stands: closing the connection ends a read in `serve` or in Run's
  // loop, and closing the listener ends a pending Accept. Both must come before the join, which
  // would otherwise wait for a client that may never connect or close.
  ~Node() {
    if (!listener_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      if (conn_) (void)conn_->Close();
    }
    (void)listener_->Close();
    thread_.join();
  }

  std::string addr() const { return listener_ ? listener_->Addr() : ""; }
  // True once the client has closed the connection.
  bool client_closed() const { return client_closed_; }
  // The client's address as the node saw it ("" before a connection).
  std::string client_ip() const {
    std::lock_guard<std::mutex> lock(mu_);
    return client_ip_;
  }

 private:
  // Serves a single connection. The pointer taken here stays valid after the move into conn_,
  // which is not reset before the thread is joined, so `serve` and the reads can run without
  // holding mu_ and the destructor can still close the connection.
  void Run(const Serve& serve) {
    auto accepted = listener_->Accept();
    if (!accepted.ok()) return;
    netutil::SocketConn* conn = accepted->get();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The destructor may have run between Accept and this lock and found no conn_ to close.
      // Without this check the thread would go on to read from a connection that nobody is going
      // to close for it.
      if (stopping_) return;
      conn_ = std::move(accepted).value();
      client_ip_ = netutil::SplitHostPort(conn_->RemoteAddr())->host;
    }
    serve(*conn);
    char byte;
    // Discards whatever the client still sends; the first failed read, end of stream included,
    // counts as the close.
    while (conn->Read(&byte, 1).status.ok()) {
    }
    client_closed_ = true;
  }

  std::unique_ptr<netutil::Listener> listener_;
  // Guards stopping_, conn_ and client_ip_, which the node's thread and the test's thread share;
  // mutable so that client_ip() can lock it.
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::unique_ptr<netutil::SocketConn> conn_;
  std::string client_ip_;
  // Polled by the test while the node's thread sets it, hence atomic rather than under mu_.
  std::atomic<bool> client_closed_ = false;
  std::thread thread_;
};

void Reply(netutil::SocketConn& conn, uint16_t type, const std::string& payload) {
  EXPECT_TRUE(WritePacket(type, payload.data(), payload.size(), conn).status.ok());
}

// Reads the client's handshake frame; the node's checks are test failures.
Packet ReadHello(netutil::SocketConn& conn) {
  base::Result<Packet> hello = ReadPacket(conn);
  EXPECT_TRUE(hello.ok()) << hello.message();
  // An empty packet lets the script run on after a bad read; the failure is already recorded.
  return hello.ok() ? std::move(hello).value() : Packet{};
}

// Answers with its own signed message, then sends stream bytes unframed.
void GoodNode(netutil::SocketConn& conn) {
  const Packet hello = ReadHello(conn);
  const std::string text(hello.payload.begin(), hello.payload.end());
  EXPECT_EQ(hello.type, kAuthType);
  EXPECT_TRUE(auth::VerifyAuthMsg(text).ok()) << text;
  // The SN must arrive without the newline that SetUp writes to the file.
  EXPECT_EQ(nlohmann::json::parse(text, nullptr, false).value("sn", ""), "TEST_0001") << text;
  Reply(conn, kAuthType, *auth::NewAuthMsgFor("NODE_0001"));
  // Sent right behind the reply, so a handshake that read past its own frame would swallow some of
  // these bytes and the client's later read would miss them.
  EXPECT_TRUE(conn.Write("stream", 6).status.ok());
}

// The client's own message comes back unchanged: its type and signature are what the handshake
// checks, so it passes.
void EchoNode(netutil::SocketConn& conn) {
  const Packet hello = ReadHello(conn);
  Reply(conn, hello.type, std::string(hello.payload.begin(), hello.payload.end()));
}

// Takes the client's message and never answers, so the client is left waiting for the reply. Run
// then keeps the connection open until the client closes it.
void SilentNode(netutil::SocketConn& conn) { ReadHello(conn); }

class ConnTest : public ::testing::Test {
 protected:
  // Host root and settings belong to the process, not to the test, so TearDown must put both back
  // or later tests would see this SN and salt.
  void SetUp() override {
    host_.Write("tmp/miner_sn", "TEST_0001\n");
    base::SetHostRoot(host_.path());
    settings::Settings s = settings::Defaults();
    s.sn_salt = kTestSalt;
    settings::Install(s);
  }
  void TearDown() override {
    base::SetHostRoot("");
    settings::Install(settings::Defaults());
  }

  testing_util::TempDir host_;
};

// True when this host can listen on the IPv6 loopback address.
bool HaveIPv6Loopback() { return netutil::Listener::Listen("[::1]:0").ok(); }

TEST_F(ConnTest, GetRawConnBindsTheLocalAddress) {
  struct Case {
    std::string local;
    std::string ipp;
    std::string node;       // where the node listens
    std::string want_peer;  // the client's IP as the node sees it
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"", "", "127.0.0.1:0", "127.0.0.1", ""},
      {"127.0.0.2", "", "127.0.0.1:0", "127.0.0.2", ""},
      {"127.0.0.3", "ipv4", "127.0.0.1:0", "127.0.0.3", ""},
      {"::1", "", "[::1]:0", "::1", ""},
      {"::1", "ipv6", "[::1]:0", "::1", ""},
      {"::1", "ipv4", "127.0.0.1:0", "", "laddr ::1 is invaild"},
      {"127.0.0.1", "ipv6", "[::1]:0", "", "laddr 127.0.0.1 is invaild"},
      {"localhost", "", "127.0.0.1:0", "", "laddr localhost is invaild"},
      {"[::1]", "", "[::1]:0", "", "laddr [::1] is invaild"},
      // Shorthands the system's number parser would read as 127.0.0.1.
      {"127.1", "", "127.0.0.1:0", "", "laddr 127.1 is invaild"},
      {"0177.0.0.1", "", "127.0.0.1:0", "", "laddr 0177.0.0.1 is invaild"},
      {"0x7f.0.0.1", "ipv4", "127.0.0.1:0", "", "laddr 0x7f.0.0.1 is invaild"},
  };
  const bool ipv6 = HaveIPv6Loopback();
  for (const Case& c : cases) {
    // A bracketed listen address marks the IPv6 cases, which cannot run on a host without ::1.
    if (!ipv6 && c.node.front() == '[') {
      std::cout << "skipping " << c.local << " -> " << c.node << ": no IPv6 loopback\n";
      continue;
    }
    // An empty script: the node just records the peer's address and waits for the close.
    Node node([](netutil::SocketConn&) {}, c.node);
    const base::Result<ConnPtr> conn = GetRawConn(c.local, node.addr(), "", netutil::IpProto(c.ipp));
    const std::string input = c.local + " " + c.ipp;
    if (!c.want_error.empty()) {
      // A refused local address never reaches the node, whose destructor then ends the pending
      // Accept.
      EXPECT_EQ(conn.status().message(), c.want_error) << "input: " << input;
      continue;
    }
    ASSERT_TRUE(conn.ok()) << "input: " << input << ": " << conn.message();
    // The kernel completes a connect before the node's thread has accepted it, so the address may
    // appear a little later than the dial returns.
    EXPECT_TRUE(testing_util::WaitUntil([&] { return node.client_ip() == c.want_peer; }))
        << "input: " << input << " seen as " << node.client_ip();
  }
}

TEST_F(ConnTest, GetRawConnRemoteAddresses) {
  Node node([](netutil::SocketConn&) {});
  const std::string port = netutil::SplitHostPort(node.addr())->port;
  const base::Result<ConnPtr> by_name = GetRawConn("", "localhost:" + port, "", netutil::kIPv4);
  EXPECT_TRUE(by_name.ok()) << by_name.message();

  const base::Result<ConnPtr> no_port = GetRawConn("", "127.0.0.1", "", netutil::kIPAny);
  EXPECT_EQ(no_port.status().message(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

TEST_F(ConnTest, GetRawConnToAClosedPortFails) {
  std::string addr;
  {
    // Borrows a free port from the system and gives it up again at the end of the block, which
    // leaves an address where nothing listens.
    Node gone([](netutil::SocketConn&) {});
    addr = gone.addr();
  }
  const base::Result<ConnPtr> conn = GetRawConn("", addr, "", netutil::kIPAny);
  EXPECT_EQ(conn.status().message(), "dial tcp " + addr + ": connect: Connection refused");
}

TEST_F(ConnTest, GetRawConnBindsTheDevice) {
  Node node([](netutil::SocketConn&) {});
  const base::Result<ConnPtr> missing = GetRawConn("", node.addr(), "nosuchdev0", netutil::kIPAny);
  EXPECT_EQ(missing.status().message(),
            "dial tcp " + node.addr() + ": setsockopt SO_BINDTODEVICE nosuchdev0: No such device");

  // The missing device is checked above the skip, so that part runs for any user.
  if (geteuid() != 0) GTEST_SKIP() << "binding a socket to lo needs root";
  const base::Result<ConnPtr> lo = GetRawConn("", node.addr(), "lo", netutil::kIPAny);
  EXPECT_TRUE(lo.ok()) << lo.message();
}

TEST_F(ConnTest, HandshakeWithAGoodNode) {
  Node node(GoodNode);
  base::Result<ConnPtr> conn = GetAuthConn("", node.addr(), "", netutil::kIPAny, {});
  ASSERT_TRUE(conn.ok()) << conn.message();
  // After the handshake the connection carries a plain byte stream.
  char buf[6];
  // Exactly the six bytes GoodNode sends after its answer must still be unread.
  const netutil::IoResult got = netutil::ReadFull(**conn, buf, sizeof(buf));
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  EXPECT_EQ(std::string(buf, sizeof(buf)), "stream");
}

TEST_F(ConnTest, HandshakeWithAnEchoNode) {
  Node node(EchoNode);
  const base::Result<ConnPtr> conn = GetAuthConn("", node.addr(), "", netutil::kIPAny, {});
  EXPECT_TRUE(conn.ok()) << conn.message();
  // `conn` is still held here, so a successful handshake must have left the connection open.
  EXPECT_FALSE(node.client_closed());
}

// Nodes whose answers fail the handshake, and the error each gives.
struct HandshakeFailure {
  std::string name;
  // Runs on the node's thread; once it returns, the node keeps reading until the client closes.
  Node::Serve serve;
  std::string want_error;
};

std::vector<HandshakeFailure> HandshakeFailures() {
  return {
      {"type-0 reply",
       [](netutil::SocketConn& c) {
         ReadHello(c);
         // The message itself is properly signed, so only the packet type can make this fail.
         Reply(c, kDataType, *auth::NewAuthMsgFor("NODE_0001"));
       },
       "not TcpsTpe [0]"},
      {"bad signature",
       [](netutil::SocketConn& c) {
         ReadHello(c);
         Reply(c, kAuthType, R"({"sn":"NODE_0001","ts":1700000000,"sign":"00000000000000000000000000000000"})");
       },
       "verify Auth Msg fail"},
      {"web server",
       [](netutil::SocketConn& c) {
         ReadHello(c);
         // The first two bytes are read as a big-endian number: 'H' 'T' is 0x48 0x54, and 0x4854
         // is 18516.
         EXPECT_TRUE(c.Write("HTTP/1.1 400 Bad Request\r\n\r\n", 28).status.ok());
       },
       "invaild header: magic numer is 18516"},
      {"oversized answer",
       [](netutil::SocketConn& c) {
         ReadHello(c);
         // The last four bytes are the length, high byte first: 0x04000000 is 67108864. No payload
         // follows, so the error has to come from the header alone; a client that waited for the
         // payload would run into the watchdog instead.
         const char header[] = {0x12, 0x34, 0, kAuthType, 0x04, 0, 0, 0};  // 64 MiB declared
         EXPECT_TRUE(c.Write(header, sizeof(header)).status.ok());
       },
       "frame length 67108864 exceeds the limit of 4096 bytes"},
      {"hang up",
       [](netutil::SocketConn& c) {
         ReadHello(c);
         // Half-closed, so the node still sees when the client closes.
         ::shutdown(c.fd(), SHUT_WR);
       },
       "EOF"},
  };
}

TEST_F(ConnTest, HandshakeFailuresCloseTheConnection) {
  for (const HandshakeFailure& c : HandshakeFailures()) {
    Node node(c.serve);
    const base::Result<ConnPtr> conn = GetAuthConn("", node.addr(), "", netutil::kIPAny, {});
    EXPECT_EQ(conn.status().message(), c.want_error) << "input: " << c.name;
    // `conn` holds only an error, so the close the node sees must come from the handshake itself.
    // It is awaited because the node's thread notices it on its own time.
    EXPECT_TRUE(testing_util::WaitUntil([&] { return node.client_closed(); })) << "input: " << c.name;
  }
}

TEST_F(ConnTest, WatchdogEndsASilentHandshake) {
  Node node(SilentNode);
  base::Result<ConnPtr> raw = GetRawConn("", node.addr(), "", netutil::kIPAny);
  ASSERT_TRUE(raw.ok()) << raw.message();
  // Calling AuthConn directly allows a short watchdog in place of the 3 seconds GetAuthConn uses.
  // The expected text has two parts: the watchdog's own error, then the error of the read that its
  // Close interrupted.
  const base::Result<ConnPtr> conn = AuthConn(std::move(raw).value(), 200ms);
  EXPECT_EQ(conn.status().message(), "auth time out, authErr :[use of closed network connection]");
  EXPECT_TRUE(testing_util::WaitUntil([&] { return node.client_closed(); }));
}

TEST_F(ConnTest, GetAuthConnWaitsThreeSecondsForASilentNode) {
  Node node(SilentNode);
  const auto start = std::chrono::steady_clock::now();
  const base::Result<ConnPtr> conn = GetAuthConn("", node.addr(), "", netutil::kIPAny, {});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(conn.status().message(), "auth time out, authErr :[use of closed network connection]");
  // The lower bound shows that the full watchdog ran; the upper one leaves room for a slow machine
  // while still catching a hang.
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 10s);
  EXPECT_TRUE(testing_util::WaitUntil([&] { return node.client_closed(); }));
}

// GetAuthConn on a loop of its own.
base::Result<ConnPtr> GetAuthConnOnLoop(const std::string& local, const std::string& remote,
                                        const netutil::IpProto& ipp, base::Deadline deadline = base::kNoDeadline) {
  evloop::Loop loop;
  EXPECT_TRUE(loop.Start().ok());
  std::promise<base::Result<ConnPtr>> outcome;
  std::unique_ptr<AuthConnOn> auth;
  // The handshake object is created on the loop, not on this thread. Capturing locals by reference
  // works because this function does not return before the outcome is in and the loop has been
  // stopped.
  loop.Post([&] {
    auth = std::make_unique<AuthConnOn>(loop, local, remote, "", ipp, common::Logger(), deadline,
                                        [&](base::Result<ConnPtr> conn) { outcome.set_value(std::move(conn)); });
  });
  // Blocks until the callback has delivered the connection or the error.
  base::Result<ConnPtr> conn = outcome.get_future().get();
  // `auth` refers to the loop, so it is destroyed as part of stopping it, before `loop` itself
  // goes out of scope.
  loop.Stop([&] { auth.reset(); });
  return conn;
}

TEST_F(ConnTest, OnALoopTheHandshakeEndsAsTheBlockingOne) {
  {
    Node good(GoodNode);
    const base::Result<ConnPtr> conn = GetAuthConnOnLoop("", good.addr(), netutil::kIPAny);
    ASSERT_TRUE(conn.ok()) << conn.message();
    // Read what the node sends after its answer, so that the connection
    // closes only once the node has written it.
    char buf[6];
    const netutil::IoResult got = netutil::ReadFull(**conn, buf, sizeof(buf));
    ASSERT_TRUE(got.status.ok()) << got.status.message();
    EXPECT_EQ(std::string(buf, sizeof(buf)), "stream");
  }
  for (const HandshakeFailure& c : HandshakeFailures()) {
    Node node(c.serve);
    const base::Result<ConnPtr> conn = GetAuthConnOnLoop("", node.addr(), netutil::kIPAny);
    EXPECT_EQ(conn.status().message(), c.want_error) << "input: " << c.name;
    EXPECT_TRUE(testing_util::WaitUntil([&] { return node.client_closed(); })) << "input: " << c.name;
  }
  Node silent(SilentNode);
  // A deadline 1 second away falls before the 3-second watchdog and must end the handshake with
  // the same text.
  const base::Result<ConnPtr> late =
      GetAuthConnOnLoop("", silent.addr(), netutil::kIPAny, std::chrono::steady_clock::now() + 1s);
  EXPECT_EQ(late.status().message(), "auth time out, authErr :[use of closed network connection]");
  EXPECT_TRUE(testing_util::WaitUntil([&] { return silent.client_closed(); }));
  // The local address is IPv6 but the protocol is IPv4, so the error concerns the address and no
  // node is needed at the remote end.
  EXPECT_EQ(GetAuthConnOnLoop("::1", "127.0.0.1:1", netutil::kIPv4).status().message(), "laddr ::1 is invaild");
}

TEST_F(ConnTest, GetAuthConnPassesTheDialErrorOn) {
  // The dial fails, so GetAuthConn returns its error unchanged, with no handshake text added.
  const base::Result<ConnPtr> conn = GetAuthConn("::1", "127.0.0.1:1", "", netutil::kIPv4, {});
  EXPECT_EQ(conn.status().message(), "laddr ::1 is invaild");
}

}  // namespace
}  // namespace protocol
