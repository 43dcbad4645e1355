// The UDP transport over a connected UDP socket, nothing to wait for and
// every peer taken as reachable. UdpProtocol is stateless and may be
// shared; a UdpConn, one datagram per block, allows one reader, one writer
// and any closer; the loop form, UdpLoopConn, is what uploads use.
#pragma once

#include <memory>
#include <string>

#include "netutil/conn.h"
#include "netutil/socket_conn.h"
#include "speedtest/protocol.h"

namespace udp {

class UdpConn : public netutil::Conn {
 public:
  explicit UdpConn(std::unique_ptr<netutil::SocketConn> conn) : conn_(std::move(conn)) {}

  // Fills the whole buffer, one datagram after another; a datagram longer
  // than the space left is cut to it.
  netutil::IoResult Read(char* buf, size_t len) override;
  // Sends the block as one datagram. A send the kernel refuses (the peer
  // may simply not be listening yet) fails as refused, with a count of 0:
  // the next one may pass.
  netutil::IoResult Write(const char* buf, size_t len) override;
  base::Status Close() override { return conn_->Close(); }

  std::string LocalAddr() const { return conn_->LocalAddr(); }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

 private:
  std::unique_ptr<netutil::SocketConn> conn_;
};

class UdpProtocol : public speedtest::Protocol {
 public:
  base::Result<std::unique_ptr<netutil::Conn>> Connect(const std::string& local, const std::string& remote,
                                                       const std::string& nic, const netutil::IpProto& ipp) override;
  // Always OK; nothing is sent.
  base::Status IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                           const netutil::IpProto& ipp) override;

  std::unique_ptr<speedtest::Connecting> ConnectOn(evloop::Loop& loop, const std::string& local,
                                                   const std::string& remote, const std::string& nic,
                                                   const netutil::IpProto& ipp,
                                                   speedtest::LoopConnected done) override;
};

}  // namespace udp
