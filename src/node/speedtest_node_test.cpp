// The speedtest-node program as a real process, driven by real clients on
// loopback.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_msg.h"
#include "base/clock.h"
#include "netutil/listener.h"
#include "node/node_test_support.h"
#include "protocol/conn.h"
#include "protocol/packet.h"
#include "protocols/udp/udp_loop_conn.h"
#include "testing_util/program.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace node {
namespace {

using namespace std::chrono_literals;

TEST_F(NodeTest, FramedSinkReadsEveryFrameWithoutClosing) {
  constexpr int kBlocks = 3200;  // 100 MB of 32000-byte blocks
  // Once per address family, each with a node of its own. Port 0 lets the kernel choose, so the
  // address to dial is the one the node reports.
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    const std::string address = StartNode({"--tcp", host + ":0"})["tcp"];
    ASSERT_TRUE(address.starts_with(host + ":")) << "input: " << host << " got: " << address;
    ConnPtr conn = Connect(address);
    ASSERT_TRUE(conn);
    // Frame types and sizes the node does not know are data too.
    ASSERT_TRUE(WriteFrame(*conn, 7, "").status.ok());
    // An authentication frame means nothing special on this listener: it is counted and dropped
    // like the others.
    ASSERT_TRUE(WriteFrame(*conn, protocol::kAuthType, "{}").status.ok());
    const std::string block(32000, '\0');
    const auto start = Clock::now();
    for (int i = 0; i < kBlocks; ++i) {
      ASSERT_TRUE(WriteFrame(*conn, protocol::kDataType, block).status.ok()) << "input: " << host << " block " << i;
    }
    // A generous bound that catches a node which stalls, not one that is merely slow.
    EXPECT_LT(Clock::now() - start, 30s) << "input: " << host;
    // Both data and the end of the stream make a socket readable, so a poll that returns 0 at once
    // proves the node has neither answered nor hung up.
    pollfd hangup{conn->fd(), POLLIN, 0};
    EXPECT_EQ(poll(&hangup, 1, 0), 0) << "input: " << host << ": the node closed the connection";

    (void)conn->Close();
    // The line comes from another process some time after the close, so it has to be waited for.
    ASSERT_TRUE(testing_util::WaitUntil([&] { return !Logs("connection closed").empty(); })) << node_->Err();
    const nlohmann::json closed = Logs("connection closed").front();
    EXPECT_EQ(closed["frames"], kBlocks + 2) << "input: " << host;
    // A frame is its payload plus an 8-byte header: 3200 * 32008 for the blocks, 8 for the empty
    // frame and 10 for the one holding two braces, 102425618 in total.
    EXPECT_EQ(closed["bytes"], kBlocks * (32000 + 8) + 8 + 10) << "input: " << host;
    EXPECT_EQ(node_->Stop(SIGTERM, 10s), 0) << "input: " << host;
  }
}

TEST_F(NodeTest, RefusedHeaderClosesOnlyItsConnection) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Two bytes of magic, two of type, then the length with its high byte first: 0x04000001 is
  // 67108865, one more than 64 MiB.
  const char giant[] = {0x12, 0x34, 0, 0, 0x04, 0, 0, 0x01};  // kMaxPayload + 1
  const std::vector<Case> cases = {
      {"payload above the limit", std::string(giant, sizeof(giant))},
      {"web request", "GET / HTTP/1.1\r\n\r\n"},
  };
  const std::string address = StartNode({"--tcp", "127.0.0.1:0"})["tcp"];
  // Opened before the bad clients so that it lives through each refusal.
  ConnPtr keeper = Connect(address);
  ASSERT_TRUE(keeper);
  for (const Case& c : cases) {
    ConnPtr bad = Connect(address);
    ASSERT_TRUE(bad);
    ASSERT_TRUE(bad->Write(c.bytes.data(), c.bytes.size()).status.ok()) << "input: " << c.name;
    EXPECT_TRUE(ClosedWithoutData(*bad)) << "input: " << c.name;
  }
  // The node logs a refusal before it closes the descriptor, so a client that has seen the end
  // need not wait for the line.
  EXPECT_EQ(Logs("frame refused, closing the connection").size(), cases.size()) << node_->Err();
  ASSERT_TRUE(WriteFrame(*keeper, protocol::kDataType, "still here").status.ok());
  pollfd hangup{keeper->fd(), POLLIN, 0};
  EXPECT_EQ(poll(&hangup, 1, 0), 0) << "the node closed a good connection";
}

TEST_F(NodeTest, TcpsafeAnswersASignedClientAndStreams) {
  struct Case {
    std::vector<std::string> args;
    std::string node_sn;
  };
  // With --sn the node signs as the given name; without it Start falls back to the SN files, which
  // the second row expects to give the host's.
  const std::vector<Case> cases = {
      {{"--tcpsafe", "127.0.0.1:0", "--sn", kNodeSn}, kNodeSn},
      {{"--tcpsafe", "127.0.0.1:0"}, kHostSn},  // read from the host's SN files
  };
  for (const Case& c : cases) {
    ConnPtr conn = Connect(StartNode(c.args)["tcpsafe"]);
    ASSERT_TRUE(conn);
    const base::Result<std::string> hello = auth::NewAuthMsg();
    ASSERT_TRUE(hello.ok()) << hello.message();
    ASSERT_TRUE(WriteFrame(*conn, protocol::kAuthType, *hello).status.ok());
    const base::Result<protocol::Packet> answer = protocol::ReadPacket(*conn);
    ASSERT_TRUE(answer.ok()) << "input: " << c.node_sn << " " << answer.message();
    EXPECT_EQ(answer->type, protocol::kAuthType);
    const std::string payload(answer->payload.begin(), answer->payload.end());
    EXPECT_TRUE(auth::VerifyAuthMsg(payload).ok()) << "input: " << c.node_sn << " got: " << payload;
    // The answer must carry the node's own SN. An echo of the client's message would verify too,
    // so the signature alone would not show the difference.
    EXPECT_EQ(nlohmann::json::parse(payload).value("sn", ""), c.node_sn);

    // The node keeps streaming zeros while it drops what the client writes.
    std::atomic<bool> wrote = false;
    // Writes from a second thread while this one reads. Done in turn on one thread, a full buffer
    // in one direction could hold up the other. The 320 blocks, 10240000 bytes, go out without
    // headers, as nothing is framed after the handshake.
    std::thread writer([&] {
      const std::string block(32000, '\0');
      bool ok = true;
      for (int i = 0; i < 320 && ok; ++i) ok = conn->Write(block.data(), block.size()).status.ok();
      wrote = ok;
    });
    // Filled with ones, so the zeros counted below must have come from the node.
    std::vector<char> received(16 << 20, 1);
    const netutil::IoResult r = netutil::ReadFull(*conn, received.data(), received.size());
    // Joined before the assertion, which may leave the function: destroying a running thread
    // object would end the whole test program.
    writer.join();
    ASSERT_TRUE(r.status.ok()) << "input: " << c.node_sn << " " << r.status.message();
    EXPECT_EQ(std::count(received.begin(), received.end(), 0), static_cast<long>(received.size()));
    EXPECT_TRUE(wrote) << "input: " << c.node_sn;
    (void)conn->Close();
    EXPECT_EQ(node_->Stop(SIGTERM, 10s), 0);
  }
}

TEST_F(NodeTest, TcpsafeClosesClientsThatDoNotAuthenticate) {
  struct Case {
    std::string name;
    uint16_t type;
    std::string payload;
    std::string error;
  };
  const base::Result<std::string> valid = auth::NewAuthMsg();
  ASSERT_TRUE(valid.ok());
  // The signature has a plausible length but consists of zeros, a run of characters that is easy
  // to search for in the log afterwards.
  const std::string wrong_sign = nlohmann::json{{"sn", kHostSn}, {"ts", 1700000000}, {"sign", std::string(32, '0')}}.dump();
  // The data frame carries a valid message, so its type alone can be the reason for the refusal.
  // The garbage has the right type and fails at parsing.
  const std::vector<Case> cases = {
      {"wrong signature", protocol::kAuthType, wrong_sign, "verify Auth Msg fail"},
      {"data frame", protocol::kDataType, *valid, "not TcpsTpe [0]"},
      {"not json", protocol::kAuthType, "hello", "parse error"},
  };
  const std::string address = StartNode({"--tcpsafe", "127.0.0.1:0", "--sn", kNodeSn})["tcpsafe"];
  for (const Case& c : cases) {
    ConnPtr conn = Connect(address);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(WriteFrame(*conn, c.type, c.payload).status.ok()) << "input: " << c.name;
    EXPECT_TRUE(ClosedWithoutData(*conn)) << "input: " << c.name;
    const std::vector<nlohmann::json> fails = Logs("auth fail, closing the connection");
    ASSERT_FALSE(fails.empty()) << "input: " << c.name;
    // One node serves the whole table and its log keeps growing; the newest line belongs to the
    // current case.
    EXPECT_NE(fails.back().value("error", "").find(c.error), std::string::npos)
        << "input: " << c.name << " got: " << fails.back();
  }
  // Searches the complete output once the table is done, so a leak in one of the error paths above
  // is caught as well.
  EXPECT_EQ(node_->Err().find(std::string(32, '0')), std::string::npos) << "a signature was logged";
  EXPECT_EQ(node_->Err().find(kSalt), std::string::npos) << "the salt was logged";
}

// A handshake signed with the right salt but stamped far from the node's
// clock may be a captured one replayed: refused outside the window, unless
// the window is 0.
TEST_F(NodeTest, TcpsafeServesOnlyHandshakesWithinItsClockWindow) {
  struct Case {
    std::string name;
    std::string window;  // the --clock-window option, "" for the default
    std::optional<int64_t> offset;  // seconds from now; none: the stamp is `ts`
    int64_t ts = 0;
    bool served;
  };
  // The default window is 900 s, so 840 s leaves a minute for the time between stamping and
  // checking, while 3600 s is clearly outside. The extreme stamps guard the arithmetic: a plain
  // `now - ts` overflows for INT64_MIN, yet it must be refused with a window and served without
  // one.
  const std::vector<Case> cases = {
      {"now", "", 0, 0, true},
      {"14 minutes slow", "", -840, 0, true},
      {"14 minutes fast", "", 840, 0, true},
      {"an hour old", "", -3600, 0, false},
      {"an hour ahead", "", 3600, 0, false},
      {"most negative", "", std::nullopt, INT64_MIN, false},
      {"most positive", "", std::nullopt, INT64_MAX, false},
      {"a minute old, 30s window", "30s", -60, 0, false},
      {"a year old, no window", "0", -365 * 86400, 0, true},
      {"most negative, no window", "0", std::nullopt, INT64_MIN, true},
  };
  for (const Case& c : cases) {
    // The window is fixed when the node starts, so each case needs a node of its own.
    std::vector<std::string> args = {"--tcpsafe", "127.0.0.1:0", "--sn", kNodeSn};
    if (!c.window.empty()) args.insert(args.end(), {"--clock-window", c.window});
    ConnPtr conn = Connect(StartNode(args)["tcpsafe"]);
    ASSERT_TRUE(conn) << "input: " << c.name;
    const int64_t now = base::UnixNow();
    const int64_t ts = c.offset ? now + *c.offset : c.ts;
    // Signed over the shifted stamp itself, so the signature is right in each row and the age of
    // the stamp alone decides.
    const std::string hello = nlohmann::json{{"sn", kHostSn}, {"ts", ts}, {"sign", auth::CalcSign(kHostSn, ts)}}.dump();
    ASSERT_TRUE(WriteFrame(*conn, protocol::kAuthType, hello).status.ok()) << "input: " << c.name;
    if (c.served) {
      const base::Result<protocol::Packet> answer = protocol::ReadPacket(*conn);
      ASSERT_TRUE(answer.ok()) << "input: " << c.name << " " << answer.message() << "\n" << node_->Err();
      EXPECT_EQ(answer->type, protocol::kAuthType) << "input: " << c.name;
    } else {
      EXPECT_TRUE(ClosedWithoutData(*conn)) << "input: " << c.name;
      ASSERT_TRUE(testing_util::WaitUntil([&] { return !Logs("auth fail, closing the connection").empty(); }))
          << "input: " << c.name << "\n" << node_->Err();
      const std::string error = Logs("auth fail, closing the connection").back().value("error", "");
      // The message names the stamp, which shows that the window refused it and not the signature
      // check. It also shows the extreme values are printed unharmed.
      EXPECT_NE(error.find("auth ts " + std::to_string(ts) + " is more than"), std::string::npos)
          << "input: " << c.name << " got: " << error;
    }
    (void)conn->Close();
    EXPECT_EQ(node_->Stop(SIGTERM, 10s), 0) << "input: " << c.name;
  }
}

// The build's salt is in every copy of the program, so a node that keeps it
// can be signed for by anyone; the warning names the setting, never the salt.
TEST_F(NodeTest, WarnsAtStartWhenTheSaltIsTheDefault) {
  // Must match the text in Main word for word, since the log is searched for it; otherwise the
  // first half would pass without testing anything.
  const std::string warning = "the signing salt is the build's default: set sn_salt in the settings file";
  StartNode({"--tcp", "127.0.0.1:0"});
  // The node is stopped before its log is checked, so a late warning cannot slip past the check
  // for none.
  EXPECT_EQ(node_->Stop(SIGTERM, 10s), 0);
  EXPECT_TRUE(Logs(warning).empty()) << node_->Err();

  // An empty object sets no salt, so the build's default stays in force for the second node.
  settings_path_ = dir_.Write("default-settings.json", "{}");
  StartNode({"--tcp", "127.0.0.1:0"});
  ASSERT_TRUE(testing_util::WaitUntil([&] { return !Logs(warning).empty(); })) << node_->Err();
  EXPECT_EQ(Logs(warning).front().value("level", ""), "warn");
  EXPECT_EQ(node_->Stop(SIGTERM, 10s), 0);
  // Looked up after the exit, when the node can write nothing more.
  EXPECT_EQ(node_->Err().find(settings::Defaults().sn_salt), std::string::npos) << "the salt was logged";
}

TEST_F(NodeTest, TcpsafeClosesASilentClientAfterThreeSeconds) {
  ConnPtr conn = Connect(StartNode({"--tcpsafe", "127.0.0.1:0", "--sn", kNodeSn})["tcpsafe"]);
  ASSERT_TRUE(conn);
  const auto start = Clock::now();
  EXPECT_TRUE(ClosedWithoutData(*conn));
  const auto waited = Clock::now() - start;
  // The node's 3000 ms may begin before this side reads its clock, so half a second is allowed
  // below. The upper bound is wide, for a loaded machine.
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 10s);
  // The node closes the connection before its handler logs why.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return !Logs("auth fail, closing the connection").empty(); }))
      << node_->Err();
  EXPECT_EQ(Logs("auth fail, closing the connection")[0]["error"], "auth time out");
}

TEST_F(NodeTest, TcpsafeDeadlineCoversTheWholeHandshake) {
  const std::string address =
      StartNode({"--tcpsafe", "127.0.0.1:0", "--sn", kNodeSn, "--auth-timeout", "500"})["tcpsafe"];
  ConnPtr conn = Connect(address);
  ASSERT_TRUE(conn);
  // A client that trickles its frame a byte at a time never completes it
  // in time, though every single byte comes quickly.
  const base::Result<std::string> hello = auth::NewAuthMsg();
  ASSERT_TRUE(hello.ok());
  const auto n = static_cast<uint32_t>(hello->size());
  // Built by hand because the frame has to go out in single bytes: magic, type 1, then the length
  // with its high byte first, so that 300 becomes 0, 0, 1, 44.
  const char header[] = {0x12, 0x34, 0, 1, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
  const std::string frame = std::string(header, sizeof(header)) + *hello;
  std::atomic<bool> done = false;
  // At 100 ms a byte the 8-byte header alone outlasts the 500 ms limit. A deadline that started
  // afresh with each byte would not fire, since the gaps are far shorter than it.
  std::thread trickle([&] {
    for (char byte : frame) {
      if (done || !conn->Write(&byte, 1).status.ok()) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = Clock::now();
  EXPECT_TRUE(ClosedWithoutData(*conn));
  // Less than the default limit of 3 s, so the shorter one from the command line must have been in
  // force.
  EXPECT_LT(Clock::now() - start, 3s);
  // Ends the thread even if writes to the closed connection still succeed. It uses the frame and
  // the connection by reference, so it must be joined before they go.
  done = true;
  trickle.join();
}

TEST_F(NodeTest, RateLimitsEachStream) {
  // The option counts bits: 8000000 a second are 1000000 bytes.
  constexpr double kBytesPerSecond = 1e6;  // 8Mb
  const std::string address = StartNode(
      {"--tcpsafe", "127.0.0.1:0", "--sn", kNodeSn, "--rate", "8Mb", "--bs", "10KB", "--auth-timeout", "500"})["tcpsafe"];
  // The tool's own client side of the handshake.
  base::Result<protocol::ConnPtr> conn = protocol::AuthConn(Connect(address));
  ASSERT_TRUE(conn.ok()) << conn.message();
  const auto start = Clock::now();
  // Longer than the handshake's deadline: the stream outlives it.
  const auto [bytes, open] = ReadFor(**conn, 2s);
  // Measured, not taken as 2 s, so a late wake-up of the test does not count as excess rate. For
  // exactly 2 s the check accepts 1600000 to 2400000 bytes; blocks of 10000 are small beside that
  // margin.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Still open after four times the handshake limit of 500 ms.
  EXPECT_TRUE(open);
  EXPECT_NEAR(static_cast<double>(bytes), kBytesPerSecond * seconds, 0.2 * kBytesPerSecond * seconds);
}

TEST_F(NodeTest, UdpAbsorbsDatagrams) {
  constexpr int kDatagrams = 100;
  const std::string address = StartNode({"--udp", "127.0.0.1:0"})["udp"];
  base::Result<ConnPtr> conn = netutil::Dial(netutil::Transport::kUdp, address, {});
  ASSERT_TRUE(conn.ok()) << conn.message();
  const std::string datagram(512, 'x');
  for (int i = 0; i < kDatagrams; ++i) ASSERT_TRUE((*conn)->Write(datagram.data(), datagram.size()).status.ok());
  // Waits for the queue on the node's port to drain before the stop; datagrams still queued then
  // could be missing from the totals.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return UdpQueue(PortOf(address)) == 0; }));
  ASSERT_EQ(node_->Stop(SIGTERM, 10s), 0);
  // The totals appear once, when the UDP listener closes, which is why the node is stopped first.
  // For 100 datagrams of 512 bytes they come to 51200 bytes.
  const std::vector<nlohmann::json> closed = Logs("udp closed");
  ASSERT_EQ(closed.size(), 1u) << node_->Err();
  EXPECT_EQ(closed[0]["datagrams"], kDatagrams);
  EXPECT_EQ(closed[0]["bytes"], kDatagrams * 512);
}

// An upload's datagrams each draw, at most every 100 ms, a report of what
// arrived; the client hears them and takes none for block data.
TEST_F(NodeTest, UdpTellsEachSenderWhatArrived) {
  const std::string address = StartNode({"--udp", "127.0.0.1:0"})["udp"];
  base::Result<ConnPtr> socket = netutil::Dial(netutil::Transport::kUdp, address, {});
  ASSERT_TRUE(socket.ok()) << socket.message();
  udp::UdpLoopConn conn(std::move(*socket));
  speedtest::Delivery heard;
  // Adds the reports up, so the sums can be compared with what was sent over the whole run.
  conn.OnDelivery([&](const speedtest::Delivery& d) {
    heard.bytes += d.bytes;
    heard.datagrams += d.datagrams;
    heard.sent += d.sent;
    heard.ns += d.ns;
  });
  const std::string block(32000, '\0');
  int64_t sent = 0;
  // Blocks for four report periods, then what came back.
  for (const auto end = Clock::now() + 400ms; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    const speedtest::IoStep step = conn.WriteBlock(block.data(), block.size());
    ASSERT_FALSE(step.again);
    ASSERT_TRUE(step.result.status.ok()) << step.result.status.message();
    sent += step.sends;
  }
  ASSERT_TRUE(testing_util::WaitUntil([&] {
    const speedtest::IoStep read = conn.ReadBlock(block.size());
    EXPECT_TRUE(read.again) << "a report is no block data";
    // Asks for 250 ms of reported time out of roughly 400 ms of sending, which leaves room for the
    // unreported end.
    return heard.ns >= 250000000;
  })) << heard.ns;
  // All of it arrived; what came after the last report is not in them.
  EXPECT_GT(heard.datagrams, 0);
  EXPECT_LE(heard.datagrams, sent);
  // Equal sums mean that nothing was lost within the reported periods.
  EXPECT_EQ(heard.sent, heard.datagrams);
  // Holds because a 32000-byte block travels as one datagram.
  EXPECT_EQ(heard.bytes, heard.datagrams * static_cast<int64_t>(block.size()));
  EXPECT_EQ(node_->Stop(SIGTERM, 10s), 0);
}

TEST_F(NodeTest, ServesTwoThousandConnectionsAtOnce) {
  constexpr int kConns = 2000;
  const std::string address = StartNode({"--tcp", "127.0.0.1:0"})["tcp"];
  const pid_t pid = node_->pid();
  // Both baselines are read after the node has started listening and before the first client, so
  // later differences come from the connections.
  const int idle_threads = ProcStatus(pid, "Threads");
  const int idle_files = OpenFiles(pid);
  std::vector<ConnPtr> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(Connect(address));
    ASSERT_TRUE(conns.back()) << "connection " << i;
    // Few bytes on purpose: the node has to hold the connection and read it, and load is not the
    // point here.
    ASSERT_TRUE(WriteFrame(*conns.back(), protocol::kDataType, "hello").status.ok()) << "connection " << i;
  }
  // Every connection is held, and none costs a thread.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return OpenFiles(pid) == idle_files + kConns; }, 30s)) << OpenFiles(pid);
  EXPECT_EQ(ProcStatus(pid, "Threads"), idle_threads);
  std::vector<pollfd> fds;
  for (const ConnPtr& c : conns) fds.push_back({c->fd(), POLLIN, 0});
  // Asks about 2000 sockets in one call; a single one closed or answered by the node would make
  // the result non-zero.
  EXPECT_EQ(poll(fds.data(), fds.size(), 0), 0) << "the node closed connections";

  // Destroying the client ends closes them, and the node has to notice each one and give its
  // descriptor back.
  conns.clear();
  // Ended connections are closed, not left behind.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return OpenFiles(pid) == idle_files; }, 30s)) << OpenFiles(pid);
  EXPECT_EQ(node_->Stop(SIGTERM, 10s), 0);
}

TEST_F(NodeTest, StopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto addresses = StartNode({"--tcp", "127.0.0.1:0", "--tcpsafe", "127.0.0.1:0", "--udp", "127.0.0.1:0"});
    // Taken with the three listeners open but no client yet, so the two connections below show up
    // as exactly two more descriptors.
    const int idle_threads = ProcStatus(node_->pid(), "Threads");
    const int idle_files = OpenFiles(node_->pid());
    ConnPtr framed = Connect(addresses["tcp"]);
    ASSERT_TRUE(framed);
    // A stream the client does not read: the node's writer is blocked.
    base::Result<protocol::ConnPtr> stream = protocol::AuthConn(Connect(addresses["tcpsafe"]));
    ASSERT_TRUE(stream.ok()) << stream.message();
    // Both connections held, on threads the node had already.
    ASSERT_TRUE(testing_util::WaitUntil([&] { return OpenFiles(node_->pid()) == idle_files + 2; }));
    EXPECT_EQ(ProcStatus(node_->pid(), "Threads"), idle_threads);
    // An exit status of 0 within the limit means that the blocked stream did not hold up the
    // shutdown.
    EXPECT_EQ(node_->Stop(sig, 10s), 0) << "input: " << strsignal(sig) << node_->Err();
    // Main writes this line after Server::Stop has returned, so it also tells that the threads
    // were joined.
    EXPECT_EQ(Logs("stopped").size(), 1u) << "input: " << strsignal(sig);
  }
}

TEST(NodeProgramTest, RefusesToStartWithoutWhatItNeeds) {
  testing_util::TempDir dir;
  const std::string bad_settings = dir.Write("bad.json", "{");
  const std::string good_settings = dir.Write("good.json", "{}");
  // Keeps a port taken for the whole table, so the node given the same address cannot bind it.
  base::Result<std::unique_ptr<netutil::Listener>> busy = netutil::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  struct Case {
    std::vector<std::string> args;
    std::string settings;
    int status;
    std::string output;  // on standard output for status 0, else on standard error
  };
  // Main parses its arguments before it reads the settings, and opens listeners last. The rows
  // fail at one of these three stages each, apart from --help, which succeeds without needing the
  // later ones.
  const std::vector<Case> cases = {
      {{}, good_settings, 1, "no listener"},
      {{"--help"}, good_settings, 0, "listening <tcp|tcpsafe|udp> <address>"},
      {{"--tcp", "127.0.0.1:0"}, bad_settings, 1, "is not valid JSON"},
      {{"--tcp", (*busy)->Addr()}, good_settings, 1, "tcp listener"},
      {{"--udp", "localhost:0"}, good_settings, 1, "listen udp localhost:0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    // Main drops the first element as the program's name, so the path goes in front of the
    // options.
    argv.insert(argv.begin(), testing_util::BinPath("speedtest-node"));
    // The settings file is chosen through the environment, so the table can switch it without a
    // flag.
    const testing_util::ProgramRun run = testing_util::RunProgram(argv, {{"SPEEDTEST_SETTINGS", c.settings}});
    const std::string input = argv.size() > 1 ? argv[1] : "(none)";
    EXPECT_EQ(run.exit_status, c.status) << "input: " << input << run.err;
    const std::string& text = c.status == 0 ? run.out : run.err;
    EXPECT_NE(text.find(c.output), std::string::npos) << "input: " << input << " got: " << text;
  }
}

}  // namespace
}  // namespace node
