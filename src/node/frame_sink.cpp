/*
 * Feed alternates between filling header_ and skipping payload_left_ bytes, and keeps both
 * positions between calls so that a frame may span several of them.
 */
#include "node/frame_sink.h"

#include <algorithm>

namespace node {
base::Status FrameSink::Feed(const char* data, size_t len) {
  while (len > 0 && failure_.ok()) {
    if (payload_left_ > 0) {
      const size_t skipped = static_cast<size_t>(std::min<uint64_t>(payload_left_, len));
      payload_left_ -= skipped;
      data += skipped;
      len -= skipped;
      if (payload_left_ == 0) ++frames_;
      continue;
    }
    // With 3 bytes of an 8-byte header held, at most 5 are taken; the rest is left for the
    // payload.
    const size_t taken = std::min(protocol::kHeaderSize - header_len_, len);
    std::copy(data, data + taken, header_ + header_len_);
    header_len_ += taken;
    data += taken;
    len -= taken;
    if (header_len_ == protocol::kHeaderSize) failure_ = TakeHeader();
  }
  return failure_;
}

base::Status FrameSink::TakeHeader() {
  header_len_ = 0;
  const base::Result<protocol::FrameHeader> header =
      protocol::DecodeHeader(reinterpret_cast<const unsigned char*>(header_));
  if (!header.ok()) return header.status();
  payload_left_ = header->length;
  // An empty payload never reaches the skipping branch of Feed, so its frame is counted here.
  if (payload_left_ == 0) ++frames_;
  return {};
}

}  // namespace node
