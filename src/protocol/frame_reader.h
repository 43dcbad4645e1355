// Reads one frame from a non-blocking socket as its bytes arrive, for the
// state machines of an event loop: each call takes what the socket holds
// and says whether the frame is complete. The payload buffer grows as
// ReadPacket's does. One frame per object; not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "netutil/socket_conn.h"
#include "protocol/packet.h"

namespace protocol {

class FrameReader {
 public:
  explicit FrameReader(uint32_t max_payload) : max_payload_(max_payload) {}

  // Reads on until the frame is complete (OK) or the socket has no more for
  // now (OK with `again`). Fails as ReadPacket does: the header's errors,
  // the socket's, "EOF" before the first byte and "unexpected EOF" inside.
  base::Status ReadFrom(netutil::SocketConn& conn, bool& again);

  // Once ReadFrom completed the frame.
  const FrameHeader& header() const { return header_; }
  const std::string& payload() const { return payload_; }

 private:
  base::Status ReadHeader(netutil::SocketConn& conn, bool& again);

  const uint32_t max_payload_;
  unsigned char bytes_[kHeaderSize] = {};
  size_t header_have_ = 0;
  FrameHeader header_;
  std::string payload_;
};

}  // namespace protocol
