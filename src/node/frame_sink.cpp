#include "node/frame_sink.h"

#include <algorithm>

namespace node {
namespace {

uint32_t BigEndian(const char* bytes, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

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
  const uint32_t magic = BigEndian(header_, 2);
  if (magic != protocol::kMagic) return base::Errorf("invaild header: magic numer is %u", magic);
  const uint32_t length = BigEndian(header_ + 4, 4);
  if (length > protocol::kMaxPayload) {
    return base::Errorf("frame length %u exceeds the limit of %u bytes", length, protocol::kMaxPayload);
  }
  payload_left_ = length;
  if (length == 0) ++frames_;
  return {};
}

}  // namespace node
