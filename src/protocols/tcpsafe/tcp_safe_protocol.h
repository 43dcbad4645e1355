// The authenticated TCP transport of download tests: a raw connection, the
// signed handshake under its watchdog, then an unframed byte stream.
// The protocol is stateless and may be shared; a tcpSafeConn allows one
// reader, one writer and any closer; a tcpSafeLoopConn, its loop form, is
// used by its loop's thread.
#pragma once

#include <memory>
#include <string>

#include "base/deadline.h"
#include "common/logger.h"
#include "netutil/conn.h"
#include "protocol/conn.h"
#include "speedtest/loop_conn.h"
#include "speedtest/protocol.h"

namespace tcpsafe {

class tcpSafeConn : public netutil::Conn {
 public:
  explicit tcpSafeConn(protocol::ConnPtr conn) : conn_(std::move(conn)) {}

  // Fills the whole buffer: "EOF" when the stream ends before the first
  // byte, "unexpected EOF" when it ends inside.
  netutil::IoResult Read(char* buf, size_t len) override { return netutil::ReadFull(*conn_, buf, len); }
  netutil::IoResult Write(const char* buf, size_t len) override { return conn_->Write(buf, len); }
  base::Status Close() override { return conn_->Close(); }

  std::string LocalAddr() const { return conn_->LocalAddr(); }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

 private:
  protocol::ConnPtr conn_;
};

class tcpSafeLoopConn : public speedtest::LoopConn {
 public:
  explicit tcpSafeLoopConn(protocol::ConnPtr conn) : conn_(std::move(conn)) {}

  int fd() const override { return conn_->fd(); }
  speedtest::IoStep WriteBlock(const char* block, size_t len) override;
  // As Read of tcpSafeConn, into the drop buffer.
  speedtest::IoStep ReadBlock(size_t n) override { return ReadBlocks(n, 1); }
  speedtest::IoStep ReadBlocks(size_t n, int64_t count) override;
  base::Status Close() override { return conn_->Close(); }

 private:
  protocol::ConnPtr conn_;
  size_t sent_ = 0;      // of the block being written
  size_t read_ = 0;      // of the blocks being read
  base::Status failed_;  // the read's failure, once whole blocks before it are counted
};

// An instance of the transport; its IsReachable needs both the connection
// and the handshake to succeed. Each handshake logs the SN it reads to
// `log`, the run's logger; no connection attempt lasts past `deadline`.
std::shared_ptr<speedtest::Protocol> NewProtocol(common::Logger log, base::Deadline deadline = base::kNoDeadline);

}  // namespace tcpsafe
