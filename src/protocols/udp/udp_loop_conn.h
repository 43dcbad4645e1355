// The loop form of a UDP upload connection. A block goes out as datagrams
// that fit the path, never as IP fragments (one lost fragment would lose a
// whole block), each headed by its sequence number on the socket, so that
// a node can tell what was lost. A datagram the host's own queue drops is a
// refused send, as one a local filter refuses. What comes back is either a
// node's report of what arrived, handed to the delivery listener, or block
// data. Used by its loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "netutil/socket_conn.h"
#include "protocol/delivery.h"
#include "speedtest/loop_conn.h"

namespace udp {

class UdpLoopConn : public speedtest::LoopConn {
 public:
  // Takes a connected UDP socket and sets it up for the upload.
  explicit UdpLoopConn(std::unique_ptr<netutil::SocketConn> conn);

  int fd() const override { return conn_->fd(); }
  // Sends the block's datagrams one after another; "again" only when the
  // send buffer is full, the datagrams sent so far kept. A datagram the
  // kernel refuses is counted as refused (the error is the first such
  // one's) and the rest go on.
  speedtest::IoStep WriteBlock(const char* block, size_t len) override;
  // Fills `n` bytes from datagrams other than reports, cutting the last;
  // only a closed socket ends the read. Errors the network reported (an
  // unreachable port, a path that shrank) leave the read waiting.
  speedtest::IoStep ReadBlock(size_t n) override;
  void OnDelivery(std::function<void(const speedtest::Delivery&)> heard) override { heard_ = std::move(heard); }
  base::Status Close() override { return conn_->Close(); }

  // The payload of the largest datagram that fits the path.
  size_t DatagramPayload() const { return payload_; }

 private:
  // Sends the next datagram of the block; false when it would block.
  bool sendNext(const char* block, size_t len);
  // What the kernel now knows of the path's MTU.
  void readPath();
  void heardReport(const protocol::DeliveryReport& report);
  // Errors queued by IP_RECVERR, which would keep the socket readable.
  void drainErrors();

  std::unique_ptr<netutil::SocketConn> conn_;
  const bool ipv6_;
  size_t payload_ = 1232;  // until the kernel tells: what fits IPv6's least MTU
  uint64_t seq_ = 0;       // of the next datagram

  // The block being written: how far, and what became of its datagrams.
  size_t offset_ = 0;
  speedtest::IoStep step_;

  size_t read_ = 0;  // of the block being read
  protocol::DeliveryReport last_;  // the latest report heard; all zero before the first
  std::function<void(const speedtest::Delivery&)> heard_;
};

}  // namespace udp
