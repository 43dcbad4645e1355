#include "protocols/tcp/tcp_protocol.h"

#include <algorithm>

#include "protocol/packet.h"

namespace tcp {

netutil::IoResult TCPPacketConn::Read(char* buf, size_t len) {
  const base::Result<protocol::Packet> packet = protocol::ReadPacket(*conn_);
  if (!packet.ok()) return {0, packet.status()};
  const std::vector<char>& payload = packet->payload;
  // An empty payload has no data pointer, which memcpy must not be given.
  std::copy_n(payload.begin(), std::min(len, payload.size()), buf);
  return {payload.size(), {}};
}

netutil::IoResult TCPPacketConn::Write(const char* buf, size_t len) {
  const netutil::IoResult sent = protocol::WritePacket(protocol::kDataType, buf, len, *conn_);
  if (!sent.status.ok()) return {0, sent.status};
  return sent;
}

base::Result<std::unique_ptr<netutil::Conn>> TCPProtocol::Connect(const std::string& local, const std::string& remote,
                                                                  const std::string& nic, const netutil::IpProto& ipp) {
  base::Result<protocol::ConnPtr> conn = protocol::GetRawConn(local, remote, nic, ipp);
  if (!conn.ok()) return conn.status();
  return std::unique_ptr<netutil::Conn>(std::make_unique<TCPPacketConn>(std::move(conn).value()));
}

bool TCPProtocol::IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                              const netutil::IpProto& ipp) {
  return protocol::GetRawConn(local, remote, nic, ipp).ok();
}

}  // namespace tcp
