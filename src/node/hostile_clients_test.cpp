// The speedtest-node program facing the open network: a crowd of hostile
// clients of every kind on every listener at once, while the tool's own
// clients are served; silent connections and connections beyond the limit.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_msg.h"
#include "netutil/conn.h"
#include "netutil/dial.h"
#include "node/node_test_support.h"
#include "protocol/conn.h"
#include "protocol/packet.h"
#include "protocols/tcp/tcp_protocol.h"
#include "protocols/tcpsafe/tcp_safe_protocol.h"
#include "protocols/udp/udp_protocol.h"
#include "testing_util/wait.h"

namespace node {
namespace {

using namespace std::chrono_literals;

constexpr int kKiB = 1024;

// AddressSanitizer holds freed memory in quarantine and adds its shadow,
// ThreadSanitizer adds its shadow and per-thread state, so the node's memory
// tells something only in a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

std::string Frame(uint16_t type, const std::string& payload) {
  return FrameHeader(type, static_cast<uint32_t>(payload.size())) + payload;
}

// What the node does with a hostile client while the crowd stands.
enum class Fate {
  kClosed,    // closes the connection without sending a byte
  kKeptOpen,  // keeps the connection, waiting for more
  kIgnored,   // a datagram: dropped, nothing to see from the client
};

struct Hostile {
  std::string kind;
  std::string proto;  // the listener it goes to
  int count;
  std::string bytes;  // sent once connected; one datagram on udp
  Fate fate;
};

// Over two thousand clients in all.
std::vector<Hostile> Crowd() {
  const std::string hello = *auth::NewAuthMsg();
  const std::string forged =
      nlohmann::json{{"sn", kHostSn}, {"ts", 1700000000}, {"sign", std::string(32, 'f')}}.dump();
  const uint32_t k4GiB = 0xffffffff;
  return {
      {"silent", "tcp", 500, "", Fate::kKeptOpen},
      {"half a header", "tcp", 200, FrameHeader(protocol::kDataType, 16).substr(0, 3), Fate::kKeptOpen},
      {"a frame at the size limit begun, then nothing", "tcp", 200,
       FrameHeader(protocol::kDataType, protocol::kMaxPayload) + std::string(kKiB, 'x'), Fate::kKeptOpen},
      {"a 4 GiB frame header", "tcp", 200, FrameHeader(protocol::kDataType, k4GiB), Fate::kClosed},
      {"a web request", "tcp", 200, "GET / HTTP/1.1\r\nHost: node\r\n\r\n", Fate::kClosed},
      {"silent", "tcpsafe", 200, "", Fate::kClosed},
      {"a 64 MiB auth frame begun, then nothing", "tcpsafe", 100,
       FrameHeader(protocol::kAuthType, protocol::kMaxPayload) + std::string(kKiB, 'x'), Fate::kClosed},
      {"a 4 GiB auth frame header", "tcpsafe", 100, FrameHeader(protocol::kAuthType, k4GiB), Fate::kClosed},
      {"a forged signature", "tcpsafe", 100, Frame(protocol::kAuthType, forged), Fate::kClosed},
      {"a data frame instead of the handshake", "tcpsafe", 100, Frame(protocol::kDataType, hello), Fate::kClosed},
      {"signed, then never reads", "tcpsafe", 50, Frame(protocol::kAuthType, hello), Fate::kKeptOpen},
      {"empty datagrams", "udp", 50, "", Fate::kIgnored},
      {"the largest datagrams", "udp", 50, std::string(65507, 'x'), Fate::kIgnored},
  };
}

// A connected UDP socket, or null (a test failure).
ConnPtr DialUdp(const std::string& address) {
  base::Result<ConnPtr> conn = netutil::Dial(netutil::Transport::kUdp, address, {});
  if (!conn.ok()) {
    ADD_FAILURE() << "dial " << address << ": " << conn.message();
    return nullptr;
  }
  return std::move(*conn);
}

// Connects as `hostile` does and sends its bytes; null on a failure.
ConnPtr Arrive(const Hostile& hostile, const std::string& address) {
  if (hostile.proto == "udp") {
    ConnPtr conn = DialUdp(address);
    // An empty datagram is a datagram too, so send() rather than Write.
    if (conn && send(conn->fd(), hostile.bytes.data(), hostile.bytes.size(), 0) < 0) return nullptr;
    return conn;
  }
  ConnPtr conn = Connect(address);
  if (!conn) return nullptr;
  if (!hostile.bytes.empty() && !conn->Write(hostile.bytes.data(), hostile.bytes.size()).status.ok()) return nullptr;
  return conn;
}

// True while the node has neither closed nor reset the connection; data it
// sent may wait unread.
bool StillOpen(const netutil::SocketConn& conn) {
  pollfd hangup{conn.fd(), POLLRDHUP, 0};
  return poll(&hangup, 1, 0) == 0 || (hangup.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

bool SeesFate(netutil::SocketConn& conn, Fate fate) {
  switch (fate) {
    case Fate::kClosed:
      return ClosedWithoutData(conn);
    case Fate::kKeptOpen:
      return StillOpen(conn);
    case Fate::kIgnored:
      return true;
  }
  return false;
}

// The tool's own client side of each listener, on sockets that give up
// after 10 s without progress: a framed upload of 32 MB (more than the
// socket buffers hold, so the node must read it), an authenticated
// download of 16 MiB of zeros, and 100 datagrams.
constexpr int kGoodDatagrams = 100;

void ServeWellBehaved(const std::map<std::string, std::string>& addresses, const std::string& when) {
  ConnPtr socket = Connect(addresses.at("tcp"));
  ASSERT_TRUE(socket) << when;
  const netutil::SocketConn& framed = *socket;
  tcp::TCPPacketConn upload(std::move(socket));
  const std::string block(32000, '\0');
  for (int i = 0; i < 1000; ++i) {
    const netutil::IoResult w = upload.Write(block.data(), block.size());
    ASSERT_TRUE(w.status.ok()) << when << ": framed upload, block " << i << ": " << w.status.message();
  }
  EXPECT_TRUE(StillOpen(framed)) << when;
  (void)upload.Close();

  base::Result<protocol::ConnPtr> authed = protocol::AuthConn(Connect(addresses.at("tcpsafe")));
  ASSERT_TRUE(authed.ok()) << when << ": handshake: " << authed.message();
  tcpsafe::tcpSafeConn download(std::move(*authed));
  std::vector<char> received(16 << 20, 1);
  const netutil::IoResult r = download.Read(received.data(), received.size());
  ASSERT_TRUE(r.status.ok()) << when << ": download: " << r.status.message();
  EXPECT_EQ(std::count(received.begin(), received.end(), 0), static_cast<long>(received.size())) << when;
  (void)download.Close();

  udp::UdpConn datagrams(DialUdp(addresses.at("udp")));
  const std::string datagram(1400, 'd');
  for (int i = 0; i < kGoodDatagrams; ++i) {
    EXPECT_EQ(datagrams.Write(datagram.data(), datagram.size()).count, datagram.size()) << when;
  }
  EXPECT_TRUE(testing_util::WaitUntil([&] { return UdpQueue(PortOf(addresses.at("udp"))) == 0; })) << when;
}

int MiB(int kib) { return kib / kKiB; }

TEST_F(NodeTest, ServesWellBehavedClientsAmidAHostileCrowd) {
  auto addresses = StartNode({"--tcp", "127.0.0.1:0", "--tcpsafe", "127.0.0.1:0", "--udp", "127.0.0.1:0"});
  const pid_t pid = node_->pid();
  const int idle_threads = ProcStatus(pid, "Threads");
  const int idle_files = OpenFiles(pid);
  // One round first, so that the baseline holds what serving costs anyway.
  ServeWellBehaved(addresses, "before the crowd");
  ASSERT_TRUE(testing_util::WaitUntil([&] { return ProcStatus(pid, "Threads") == idle_threads; }));
  const int baseline_kib = ProcStatus(pid, "VmRSS");

  const std::vector<Hostile> kinds = Crowd();
  std::vector<std::vector<ConnPtr>> crowd(kinds.size());
  int datagrams = kGoodDatagrams;
  for (size_t k = 0; k < kinds.size(); ++k) {
    for (int i = 0; i < kinds[k].count; ++i) {
      crowd[k].push_back(Arrive(kinds[k], addresses.at(kinds[k].proto)));
      ASSERT_TRUE(crowd[k].back()) << "input: " << kinds[k].kind << " on " << kinds[k].proto << ", client " << i;
    }
    if (kinds[k].proto == "udp") datagrams += kinds[k].count;
  }

  ServeWellBehaved(addresses, "amid the crowd");
  datagrams += kGoodDatagrams;
  for (size_t k = 0; k < kinds.size(); ++k) {
    const auto wrong = std::count_if(crowd[k].begin(), crowd[k].end(),
                                     [&](const ConnPtr& c) { return !SeesFate(*c, kinds[k].fate); });
    EXPECT_EQ(wrong, 0) << "input: " << kinds[k].kind << " on " << kinds[k].proto;
  }
  const int crowd_threads = ProcStatus(pid, "Threads");
  // Refused and half-sent frames cost no buffer of the size they declare.
  if (kMemoryMeasured) {
    EXPECT_LT(MiB(ProcStatus(pid, "VmHWM") - baseline_kib), 256) << "peak VmHWM " << ProcStatus(pid, "VmHWM") << " kB";
  }

  crowd.clear();
  // The crowd leaves nothing behind.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return ProcStatus(pid, "Threads") == idle_threads; }, 30s))
      << "threads: idle " << idle_threads << ", amid the crowd " << crowd_threads << ", now "
      << ProcStatus(pid, "Threads");
  EXPECT_TRUE(testing_util::WaitUntil([&] { return OpenFiles(pid) == idle_files; }, 30s))
      << "descriptors: idle " << idle_files << ", now " << OpenFiles(pid);
  if (kMemoryMeasured) {
    EXPECT_LT(MiB(ProcStatus(pid, "VmRSS") - baseline_kib), 32)
        << "VmRSS: baseline " << baseline_kib << " kB, now " << ProcStatus(pid, "VmRSS") << " kB";
  }

  ServeWellBehaved(addresses, "after the crowd");
  datagrams += kGoodDatagrams;
  ASSERT_EQ(node_->Stop(SIGTERM, 10s), 0) << node_->Err().substr(0, 4000);
  const std::vector<nlohmann::json> closed = Logs("udp closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["datagrams"], datagrams);
}

// A read on a Connect()ed socket that saw nothing for 10 s.
bool TimedOut(const netutil::IoResult& r) { return r.status.message() == "read: Resource temporarily unavailable"; }

// True when the node ends the stream within 10 s: what it had sent is read
// and dropped until the end comes.
bool EndsWithin10s(netutil::SocketConn& conn) {
  std::vector<char> buf(256 * kKiB);
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    const netutil::IoResult r = conn.Read(buf.data(), buf.size());
    if (!r.status.ok()) return !TimedOut(r);
  }
  return false;
}

TEST_F(NodeTest, ClosesConnectionsThatMoveNothing) {
  constexpr auto kIdle = 500ms;
  struct Case {
    std::string name;
    std::string proto;
    // What the client does for three idle times once connected.
    std::function<void(netutil::SocketConn&)> act;
    bool closed;
  };
  const auto for_three_idle_times = [&](const std::function<void()>& step) {
    for (const auto end = Clock::now() + 3 * kIdle; Clock::now() < end;) step();
  };
  const auto hand_shake = [](netutil::SocketConn& c) {
    const std::string hello = Frame(protocol::kAuthType, *auth::NewAuthMsg());
    ASSERT_TRUE(c.Write(hello.data(), hello.size()).status.ok());
    ASSERT_TRUE(protocol::ReadPacket(c).ok());
  };
  const std::vector<Case> cases = {
      {"silent", "tcp", [](netutil::SocketConn&) {}, true},
      {"one frame, then silent", "tcp",
       [](netutil::SocketConn& c) { ASSERT_TRUE(WriteFrame(c, protocol::kDataType, "once").status.ok()); }, true},
      {"a frame every 100 ms", "tcp",
       [&](netutil::SocketConn& c) {
         for_three_idle_times([&] {
           ASSERT_TRUE(WriteFrame(c, protocol::kDataType, "tick").status.ok());
           std::this_thread::sleep_for(100ms);  // the pace of a slow line
         });
       },
       false},
      {"signed, then never reads", "tcpsafe",
       hand_shake, true},
      {"signed, reading all the time", "tcpsafe",
       [&](netutil::SocketConn& c) {
         hand_shake(c);
         EXPECT_TRUE(ReadFor(c, 3 * kIdle).second);
       },
       false},
  };
  const auto addresses =
      StartNode({"--tcp", "127.0.0.1:0", "--tcpsafe", "127.0.0.1:0", "--idle-timeout", "500"});
  for (const Case& c : cases) {
    // Before the connection exists, so that the node's idle time cannot
    // start before it.
    const auto start = Clock::now();
    ConnPtr conn = Connect(addresses.at(c.proto));
    ASSERT_TRUE(conn);
    c.act(*conn);
    if (c.closed) {
      // Reading would wake a stalled stream, so the node's log tells first.
      // A port of an earlier case may come again, so the proto counts too.
      const auto ended = [&] {
        const std::vector<nlohmann::json> ends = Logs(c.proto == "tcp" ? "connection closed" : "stream ended");
        return std::any_of(ends.begin(), ends.end(), [&](const nlohmann::json& e) {
          return e.value("remote", "") == conn->LocalAddr() && e.value("proto", "") == c.proto;
        });
      };
      EXPECT_TRUE(testing_util::WaitUntil(ended)) << "input: " << c.name;
      EXPECT_GE(Clock::now() - start, kIdle) << "input: " << c.name;
      EXPECT_TRUE(EndsWithin10s(*conn)) << "input: " << c.name;
    } else {
      EXPECT_TRUE(StillOpen(*conn)) << "input: " << c.name;
    }
  }
  EXPECT_EQ(node_->Stop(SIGTERM, 10s), 0);
}

TEST_F(NodeTest, ClosesConnectionsBeyondItsLimitAtOnce) {
  constexpr int kLimit = 20;
  const auto addresses = StartNode({"--tcp", "127.0.0.1:0", "--tcpsafe", "127.0.0.1:0", "--max-conns", "20"});
  const int idle_files = OpenFiles(node_->pid());
  std::vector<ConnPtr> held;
  for (int i = 0; i < kLimit; ++i) held.push_back(Connect(addresses.at("tcp")));
  ASSERT_TRUE(testing_util::WaitUntil([&] { return OpenFiles(node_->pid()) == idle_files + kLimit; }));

  // The limit counts every listener.
  for (const std::string proto : {"tcp", "tcpsafe"}) {
    ConnPtr extra = Connect(addresses.at(proto));
    ASSERT_TRUE(extra);
    EXPECT_TRUE(ClosedWithoutData(*extra)) << "input: " << proto;
  }
  ASSERT_TRUE(testing_util::WaitUntil([&] { return Logs("connection dropped").size() == 2; })) << node_->Err();
  EXPECT_EQ(Logs("connection dropped")[0]["error"], "too many connections (20)");

  held.pop_back();
  ASSERT_TRUE(testing_util::WaitUntil([&] { return OpenFiles(node_->pid()) == idle_files + kLimit - 1; }));
  const base::Result<protocol::ConnPtr> served = protocol::AuthConn(Connect(addresses.at("tcpsafe")));
  EXPECT_TRUE(served.ok()) << served.message();
}

// A host may allow a service few threads (a task limit). The node needs
// its loops and listeners, at most two threads per core and eight more,
// and none per connection: under that very limit a thousand streams are
// all served.
TEST_F(NodeTest, SurvivesRunningOutOfThreads) {
  if (geteuid() != 0) GTEST_SKIP() << "limiting the threads of another user needs root";
  // Root has no thread limit, so the node runs as a user of its own, which
  // must be able to read its settings. Not nobody: the limit counts every
  // thread of the user, and other tests run their servers as nobody.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  constexpr int kStreams = 1000;
  constexpr size_t kBlock = 1000;
  const int limit = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 8;
  // A block a second each: the streams stay small while they all stand.
  const std::string address =
      StartNode({"--tcpsafe", "127.0.0.1:0", "--sn", kNodeSn, "--rate", "8Kb", "--bs", "1KB"},
                {"setpriv", "--reuid=64999", "--regid=64999", "--clear-groups", "prlimit",
                 "--nproc=" + std::to_string(limit)})["tcpsafe"];
  ASSERT_FALSE(address.empty()) << node_->Err();
  const pid_t pid = node_->pid();
  const int idle_threads = ProcStatus(pid, "Threads");
  const int idle_files = OpenFiles(pid);
  EXPECT_LE(idle_threads, limit);
  std::vector<protocol::ConnPtr> streams;
  std::vector<char> block(kBlock);
  for (int i = 0; i < kStreams; ++i) {
    base::Result<protocol::ConnPtr> served = protocol::AuthConn(Connect(address));
    ASSERT_TRUE(served.ok()) << "stream " << i << ": " << served.message();
    ASSERT_TRUE(netutil::ReadFull(**served, block.data(), kBlock).status.ok()) << "stream " << i;
    streams.push_back(std::move(*served));
  }
  EXPECT_EQ(ProcStatus(pid, "Threads"), idle_threads);
  EXPECT_TRUE(Logs("connection dropped").empty()) << node_->Err().substr(0, 2000);

  streams.clear();
  EXPECT_TRUE(testing_util::WaitUntil([&] { return OpenFiles(pid) == idle_files; }, 30s)) << OpenFiles(pid);
  EXPECT_EQ(node_->Stop(SIGTERM, 10s), 0) << node_->Err().substr(0, 2000);
}

}  // namespace
}  // namespace node
