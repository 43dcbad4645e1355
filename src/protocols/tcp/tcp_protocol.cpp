/*
 * Carries blocks as length-prefixed frames over a raw TCP connection, in a blocking form and in
 * one for an event loop. The blocking form handles a whole frame in each call through the packet
 * functions. The loop form keeps its place within a frame in its fields, so a call that would
 * block returns `again` and the next call goes on from there; until a block is finished,
 * WriteBlock must be given the same block and length.
 */
#include "protocols/tcp/tcp_protocol.h"

#include <sys/uio.h>

#include <algorithm>

#include "protocol/loop_conn.h"
#include "protocol/packet.h"

namespace tcp {

// The whole frame is taken off the stream before the copy, so a short buffer loses bytes but not
// the frame boundary: with a payload of 10 and `len` 4, four bytes are copied, 10 is returned and
// the other six are dropped.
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

// `sent_` counts header and block together. With a block of 1000 the frame is 1008: after 5 bytes
// the next try sends the last 3 header bytes and the block, and after 108 it sends the 900 bytes
// from offset 100 of the block.
speedtest::IoStep TCPPacketLoopConn::WriteBlock(const char* block, size_t len) {
  if (sent_ == 0) protocol::EncodeHeader(protocol::kDataType, static_cast<uint32_t>(len), out_header_);
  const size_t frame = protocol::kHeaderSize + len;
  while (sent_ < frame) {
    iovec vectors[2];
    int count = 0;
    if (sent_ < protocol::kHeaderSize) {
      vectors[count++] = {out_header_ + sent_, protocol::kHeaderSize - sent_};
      vectors[count++] = {const_cast<char*>(block), len};
    } else {
      vectors[count++] = {const_cast<char*>(block) + (sent_ - protocol::kHeaderSize), frame - sent_};
    }
    bool again = false;
    const netutil::IoResult r = conn_->TryWritev(vectors, count, again);
    if (again) return {.again = true, .result = {}};
    if (!r.status.ok()) {
      // The count restarts, so a later call would begin a new frame, not resume this one.
      sent_ = 0;
      return {.again = false, .result = {0, r.status}};
    }
    sent_ += r.count;
  }
  sent_ = 0;
  return {.again = false, .result = {frame, {}}};
}

// Only whole frames end a block, so the count may pass `n`: with `n` 1000 and frames of 600 it
// returns 1200. An empty frame adds nothing and the loop reads on.
speedtest::IoStep TCPPacketLoopConn::ReadBlock(size_t n) {
  const std::span<char> drop = speedtest::DropBuffer();
  while (block_count_ < n) {
    bool again = false;
    if (header_have_ < protocol::kHeaderSize) {
      const netutil::IoResult r = conn_->TryRead(reinterpret_cast<char*>(in_header_) + header_have_,
                                                 protocol::kHeaderSize - header_have_, again);
      if (again) return {.again = true, .result = {}};
      if (!r.status.ok()) {
        // An end of stream between frames stays a plain EOF; after part of a header it becomes an
        // unexpected one.
        return ReadFailed(header_have_ > 0 && netutil::IsEof(r.status) ? netutil::UnexpectedEof() : r.status);
      }
      header_have_ += r.count;
      if (header_have_ < protocol::kHeaderSize) continue;
      const base::Result<protocol::FrameHeader> header = protocol::DecodeHeader(in_header_);
      if (!header.ok()) return ReadFailed(header.status());
      frame_length_ = header->length;
      payload_left_ = header->length;
    }
    while (payload_left_ > 0) {
      const netutil::IoResult r = conn_->TryRead(drop.data(), std::min<uint64_t>(payload_left_, drop.size()), again);
      if (again) return {.again = true, .result = {}};
      if (!r.status.ok()) {
        // `frame_length_` keeps the full length while `payload_left_` shrinks, which tells whether
        // any payload byte has been read.
        const bool begun = payload_left_ < frame_length_;
        return ReadFailed(begun && netutil::IsEof(r.status) ? netutil::UnexpectedEof() : r.status);
      }
      payload_left_ -= r.count;
    }
    block_count_ += frame_length_;
    // Cleared only once the payload is drained: until then a full header makes a resumed call skip
    // straight to the payload.
    header_have_ = 0;
  }
  const size_t count = block_count_;
  block_count_ = 0;
  return {.again = false, .result = {count, {}}};
}

// Reports the payload of the whole frames read before the failure along with the error; bytes of
// the broken frame are not counted.
speedtest::IoStep TCPPacketLoopConn::ReadFailed(base::Status why) {
  const size_t count = block_count_;
  block_count_ = 0;
  header_have_ = 0;
  payload_left_ = 0;
  return {.again = false, .result = {count, std::move(why)}};
}

base::Result<std::unique_ptr<netutil::Conn>> TCPProtocol::Connect(const std::string& local, const std::string& remote,
                                                                  const std::string& nic, const netutil::IpProto& ipp) {
  base::Result<protocol::ConnPtr> conn = protocol::GetRawConn(local, remote, nic, ipp);
  if (!conn.ok()) return conn.status();
  return std::unique_ptr<netutil::Conn>(std::make_unique<TCPPacketConn>(std::move(conn).value()));
}

base::Status TCPProtocol::IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                                      const netutil::IpProto& ipp) {
  return protocol::GetRawConn(local, remote, nic, ipp).status();
}

std::unique_ptr<speedtest::Connecting> TCPProtocol::ConnectOn(evloop::Loop& loop, const std::string& local,
                                                              const std::string& remote, const std::string& nic,
                                                              const netutil::IpProto& ipp,
                                                              speedtest::LoopConnected done) {
  return speedtest::Hold(protocol::GetRawConnOn(
      loop, local, remote, nic, ipp, base::kNoDeadline, [done = std::move(done)](base::Result<protocol::ConnPtr> conn) {
        if (!conn.ok()) return done(conn.status());
        done(std::unique_ptr<speedtest::LoopConn>(std::make_unique<TCPPacketLoopConn>(std::move(*conn))));
      }));
}

}  // namespace tcp
