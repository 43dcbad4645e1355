/*
 * Opens connected UDP sockets in two ways: Connect dials and returns a UdpConn, while ConnectOn
 * dials on an event loop and hands a UdpLoopConn to a callback. Both dials take the same local
 * address, device, IP family and time limit. UdpConn passes its calls on to the socket, looping on
 * reads until the buffer is full and sorting failed writes into refused ones and those of a closed
 * socket.
 */
#include "protocols/udp/udp_protocol.h"

#include <chrono>

#include "evloop/dial.h"
#include "netutil/dial.h"
#include "protocols/udp/udp_loop_conn.h"

namespace udp {

netutil::IoResult UdpConn::Read(char* buf, size_t len) {
  size_t filled = 0;
  while (filled < len) {
    // The count is added before the status is looked at, so an error still reports the bytes that
    // came before it. An empty datagram adds 0 and the loop reads on.
    const netutil::IoResult r = conn_->Read(buf + filled, len - filled);
    filled += r.count;
    if (!r.status.ok()) return {filled, r.status};
  }
  return {filled, {}};
}

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);

// A send the kernel refused fails this datagram only.
netutil::IoResult Refused(const netutil::IoResult& sent) {
  // A closed socket keeps its own status unmarked: `refused` would tell the writer to go on with
  // the next block.
  if (sent.status.ok() || netutil::IsClosed(sent.status)) return sent;
  return {.count = 0, .status = sent.status, .refused = true};
}

}  // namespace

netutil::IoResult UdpConn::Write(const char* buf, size_t len) { return Refused(conn_->Write(buf, len)); }

base::Result<std::unique_ptr<netutil::Conn>> UdpProtocol::Connect(const std::string& local, const std::string& remote,
                                                                  const std::string& nic, const netutil::IpProto& ipp) {
  auto conn = netutil::Dial(netutil::Transport::kUdp, remote, {local, nic, ipp, kDialTimeout});
  if (!conn.ok()) return conn.status();
  return std::unique_ptr<netutil::Conn>(std::make_unique<UdpConn>(std::move(conn).value()));
}

base::Status UdpProtocol::IsReachable(const std::string&, const std::string&, const std::string&,
                                      const netutil::IpProto&) {
  return {};
}

std::unique_ptr<speedtest::Connecting> UdpProtocol::ConnectOn(evloop::Loop& loop, const std::string& local,
                                                              const std::string& remote, const std::string& nic,
                                                              const netutil::IpProto& ipp,
                                                              speedtest::LoopConnected done) {
  // `done` moves into the callback, which may run after this call has returned; it gets either the
  // dial's error or the connection.
  return speedtest::Hold(std::make_unique<evloop::Dial>(
      loop, netutil::Transport::kUdp, remote, netutil::DialOptions{local, nic, ipp, kDialTimeout},
      [done = std::move(done)](base::Result<std::unique_ptr<netutil::SocketConn>> conn) {
        if (!conn.ok()) return done(conn.status());
        done(std::unique_ptr<speedtest::LoopConn>(std::make_unique<UdpLoopConn>(std::move(*conn))));
      }));
}

}  // namespace udp
