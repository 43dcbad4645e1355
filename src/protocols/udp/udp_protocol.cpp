#include "protocols/udp/udp_protocol.h"

#include <chrono>

#include "netutil/dial.h"

namespace udp {

netutil::IoResult UdpConn::Read(char* buf, size_t len) {
  size_t filled = 0;
  while (filled < len) {
    const netutil::IoResult r = conn_->Read(buf + filled, len - filled);
    filled += r.count;
    if (!r.status.ok()) return {filled, r.status};
  }
  return {filled, {}};
}

netutil::IoResult UdpConn::Write(const char* buf, size_t len) {
  const netutil::IoResult sent = conn_->Write(buf, len);
  if (sent.status.ok() || sent.status.message() == netutil::ClosedError().message()) return sent;
  return {.count = 0, .status = sent.status, .refused = true};
}

base::Result<std::unique_ptr<netutil::Conn>> UdpProtocol::Connect(const std::string& local, const std::string& remote,
                                                                  const std::string& nic, const netutil::IpProto& ipp) {
  auto conn = netutil::Dial(netutil::Transport::kUdp, remote, {local, nic, ipp, std::chrono::seconds(5)});
  if (!conn.ok()) return conn.status();
  return std::unique_ptr<netutil::Conn>(std::make_unique<UdpConn>(std::move(conn).value()));
}

bool UdpProtocol::IsReachable(const std::string&, const std::string&, const std::string&, const netutil::IpProto&) {
  return true;
}

}  // namespace udp
