/*
 * Collects one frame over as many calls as the socket needs: the header first, then the payload
 * its length announces. Progress is kept in the object, as the count of header bytes and the
 * payload's own size, so a call that runs dry is resumed by calling again.
 */
#include "protocol/frame_reader.h"

namespace protocol {
namespace {

// A stream that ends after `have` bytes of a frame.
base::Status EndedAfter(size_t have, const base::Status& status) {
  // Only an end before the first byte stays a plain EOF.
  return have > 0 && netutil::IsEof(status) ? netutil::UnexpectedEof() : status;
}

}  // namespace

base::Status FrameReader::ReadFrom(netutil::SocketConn& conn, bool& again) {
  if (base::Status header = ReadHeader(conn, again); !header.ok() || again) return header;
  while (payload_.size() < header_.length) {
    const size_t have = payload_.size();
    payload_.resize(NextPayloadSize(have, header_.length));
    const netutil::IoResult r = conn.TryRead(payload_.data() + have, payload_.size() - have, again);
    // Shrinks the buffer back to what really arrived, because its size is the progress count: with
    // 1992 of 3000 bytes received it goes up to 3000 and back to 1992.
    payload_.resize(have + r.count);
    if (again) return {};
    if (!r.status.ok()) return EndedAfter(kHeaderSize + have, r.status);
  }
  return {};
}

base::Status FrameReader::ReadHeader(netutil::SocketConn& conn, bool& again) {
  // Cleared even when the header is already complete, so that a value left from the last call
  // cannot stop ReadFrom.
  again = false;
  while (header_have_ < kHeaderSize) {
    const netutil::IoResult r =
        conn.TryRead(reinterpret_cast<char*>(bytes_) + header_have_, kHeaderSize - header_have_, again);
    if (again) return {};
    if (!r.status.ok()) return EndedAfter(header_have_, r.status);
    header_have_ += r.count;
    if (header_have_ < kHeaderSize) continue;
    const base::Result<FrameHeader> header = DecodeHeader(bytes_, max_payload_);
    if (!header.ok()) return header.status();
    header_ = *header;
  }
  return {};
}

}  // namespace protocol
