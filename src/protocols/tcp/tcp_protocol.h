// The framed TCP transport of upload tests: each block travels as one
// type-0 frame, with no handshake. TCPProtocol is stateless and may be
// shared; a TCPPacketConn allows one reader, one writer and any closer.
#pragma once

#include <memory>
#include <string>

#include "netutil/conn.h"
#include "protocol/conn.h"
#include "speedtest/protocol.h"

namespace tcp {

class TCPPacketConn : public netutil::Conn {
 public:
  explicit TCPPacketConn(protocol::ConnPtr conn) : conn_(std::move(conn)) {}

  // Reads one frame of any type and copies as much of its payload as fits;
  // the count is the payload's full length, which may exceed `len`.
  netutil::IoResult Read(char* buf, size_t len) override;
  // Sends the block as one type-0 frame; the count is len + 8, or 0 on error.
  netutil::IoResult Write(const char* buf, size_t len) override;
  base::Status Close() override { return conn_->Close(); }

  std::string LocalAddr() const { return conn_->LocalAddr(); }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

 private:
  protocol::ConnPtr conn_;
};

class TCPProtocol : public speedtest::Protocol {
 public:
  base::Result<std::unique_ptr<netutil::Conn>> Connect(const std::string& local, const std::string& remote,
                                                       const std::string& nic, const netutil::IpProto& ipp) override;
  // True when a connection opens; it is closed at once.
  bool IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                   const netutil::IpProto& ipp) override;
};

}  // namespace tcp
