// The UDP transport: one datagram per block over a connected UDP socket,
// nothing to wait for and every peer taken as reachable. UdpProtocol is
// stateless and may be shared; a UdpConn allows one reader, one writer and
// any closer; a UdpLoopConn, its loop form, is used by its loop's thread.
#pragma once

#include <memory>
#include <string>

#include "netutil/conn.h"
#include "netutil/socket_conn.h"
#include "speedtest/loop_conn.h"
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

class UdpLoopConn : public speedtest::LoopConn {
 public:
  explicit UdpLoopConn(std::unique_ptr<netutil::SocketConn> conn) : conn_(std::move(conn)) {}

  int fd() const override { return conn_->fd(); }
  // As Write of UdpConn; "again" only when the send buffer is full.
  speedtest::IoStep WriteBlock(const char* block, size_t len) override;
  // As Read of UdpConn, into the drop buffer.
  speedtest::IoStep ReadBlock(size_t n) override;
  base::Status Close() override { return conn_->Close(); }

 private:
  std::unique_ptr<netutil::SocketConn> conn_;
  size_t read_ = 0;  // of the block being read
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
