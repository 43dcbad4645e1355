// Follows a stream of frames without keeping them: headers are parsed as
// their bytes arrive, payload bytes are only counted and skipped, so a
// connection costs no allocation per frame. One stream per object; not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "protocol/packet.h"

namespace node {

class FrameSink {
 public:
  // Takes the next `len` bytes of the stream, cut anywhere. Fails on a
  // header without the magic or one declaring more than kMaxPayload; the
  // stream cannot be followed past that, so later calls fail again.
  base::Status Feed(const char* data, size_t len);

  uint64_t frames() const { return frames_; }  // complete frames so far

 private:
  base::Status TakeHeader();

  char header_[protocol::kHeaderSize] = {};
  size_t header_len_ = 0;
  uint64_t payload_left_ = 0;
  uint64_t frames_ = 0;
  base::Status failure_;
};

}  // namespace node
