// The framed TCP transport of upload tests: each block travels as one
// type-0 frame, with no handshake. TCPProtocol is stateless and may be
// shared; a TCPPacketConn allows one reader, one writer and any closer; a
// TCPPacketLoopConn, its loop form, is used by its loop's thread.
#pragma once

#include <memory>
#include <string>

#include "netutil/conn.h"
#include "protocol/conn.h"
#include "protocol/packet.h"
#include "speedtest/loop_conn.h"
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

class TCPPacketLoopConn : public speedtest::LoopConn {
 public:
  explicit TCPPacketLoopConn(protocol::ConnPtr conn) : conn_(std::move(conn)) {}

  int fd() const override { return conn_->fd(); }
  // One type-0 frame; the count is len + 8, or 0 on error.
  speedtest::IoStep WriteBlock(const char* block, size_t len) override;
  // Whole frames of any type until their payloads reach `n` bytes; the
  // count is the payloads' full length.
  speedtest::IoStep ReadBlock(size_t n) override;
  base::Status Close() override { return conn_->Close(); }

 private:
  // A failed read of the block so far; the next block starts afresh.
  speedtest::IoStep ReadFailed(base::Status why);

  protocol::ConnPtr conn_;
  unsigned char out_header_[protocol::kHeaderSize] = {};
  size_t sent_ = 0;  // of the frame being written
  unsigned char in_header_[protocol::kHeaderSize] = {};
  size_t header_have_ = 0;
  uint32_t frame_length_ = 0;  // of the frame being read, once its header is in
  uint64_t payload_left_ = 0;
  uint64_t block_count_ = 0;  // payload bytes of the block's whole frames
};

class TCPProtocol : public speedtest::Protocol {
 public:
  base::Result<std::unique_ptr<netutil::Conn>> Connect(const std::string& local, const std::string& remote,
                                                       const std::string& nic, const netutil::IpProto& ipp) override;
  // OK when a connection opens; it is closed at once.
  base::Status IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                           const netutil::IpProto& ipp) override;

  std::unique_ptr<speedtest::Connecting> ConnectOn(evloop::Loop& loop, const std::string& local,
                                                   const std::string& remote, const std::string& nic,
                                                   const netutil::IpProto& ipp,
                                                   speedtest::LoopConnected done) override;
};

}  // namespace tcp
