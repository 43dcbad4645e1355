/*
 * Encodes and decodes the 8-byte frame header and moves whole frames over a blocking connection.
 * Writing sends header and payload together; reading takes the header, checks it, and then fills a
 * payload buffer that grows in steps. The header and growth functions stand apart from the I/O, so
 * a reader that keeps its own progress can use them as well.
 */
#include "protocol/packet.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace protocol {
namespace {

// Wrong-magic errors start with this text so that callers can tell them apart.
constexpr char kInvalidHeader[] = "invaild header";

// The payload bytes read before the buffer first grows.
constexpr size_t kFirstChunk = 64 << 10;

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t Get32(const unsigned char* p) {
  // Each byte is widened before its shift, as a top byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

void EncodeHeader(uint16_t type, uint32_t length, unsigned char* out) {
  const auto byte = [](uint32_t value, int shift) { return static_cast<unsigned char>(value >> shift); };
  const unsigned char header[kHeaderSize] = {byte(kMagic, 8),   byte(kMagic, 0),   byte(type, 8),    byte(type, 0),
                                             byte(length, 24), byte(length, 16), byte(length, 8), byte(length, 0)};
  std::memcpy(out, header, kHeaderSize);
}

std::string EncodeFrame(uint16_t type, std::string_view payload) {
  std::string frame(kHeaderSize, '\0');
  EncodeHeader(type, static_cast<uint32_t>(payload.size()), reinterpret_cast<unsigned char*>(frame.data()));
  return frame.append(payload);
}

base::Result<FrameHeader> DecodeHeader(const unsigned char* in, uint32_t max_payload) {
  // Checked before the length, so a peer that speaks another protocol is reported as such and not
  // by a length made of its text.
  if (const uint16_t magic = Get16(in); magic != kMagic) {
    return base::Errorf("%s: magic numer is %d", kInvalidHeader, magic);
  }
  const uint32_t length = Get32(in + 4);
  if (length > max_payload) {
    return base::Errorf("frame length %u exceeds the limit of %u bytes", length, max_payload);
  }
  return FrameHeader{Get16(in + 2), length};
}

size_t NextPayloadSize(size_t have, uint32_t length) {
  // For 200000 bytes the sizes are 65536, 131072 and 200000. While `have` is below `length` the
  // result is larger than `have`, so a reading loop always gets room for more.
  return std::min<size_t>(length, std::max(kFirstChunk, 2 * have));
}

netutil::IoResult WritePacket(uint16_t type, const char* payload, size_t len, netutil::SocketConn& conn) {
  // Comes before the narrowing cast, which would turn a length of 2^32 into 0.
  if (len > std::numeric_limits<uint32_t>::max()) {
    return {0, base::Errorf("frame payload of %zu bytes does not fit the length field", len)};
  }
  unsigned char header[kHeaderSize];
  EncodeHeader(type, static_cast<uint32_t>(len), header);
  // iovec has no const pointer; a gathered write only reads the bytes.
  const iovec vectors[] = {{header, kHeaderSize}, {const_cast<char*>(payload), len}};
  return conn.Writev(vectors, 2);
}

base::Result<Packet> ReadPacket(netutil::SocketConn& conn, uint32_t max_payload) {
  unsigned char bytes[kHeaderSize];
  if (auto r = netutil::ReadFull(conn, reinterpret_cast<char*>(bytes), kHeaderSize); !r.status.ok()) return r.status;
  const base::Result<FrameHeader> header = DecodeHeader(bytes, max_payload);
  if (!header.ok()) return header.status();
  const uint32_t length = header->length;
  Packet packet;
  packet.type = header->type;
  size_t have = 0;
  while (have < length) {
    const size_t next = NextPayloadSize(have, length);
    packet.payload.resize(next);
    const netutil::IoResult r = netutil::ReadFull(conn, packet.payload.data() + have, next - have);
    // A stream that ends just where the buffer grows, say after 65536 bytes, gives this read
    // nothing and so a plain EOF, although the frame is cut short.
    if (!r.status.ok()) return have > 0 && netutil::IsEof(r.status) ? netutil::UnexpectedEof() : r.status;
    // ReadFull succeeded, so the buffer is filled up to `next`. A frame of length 0 never enters
    // the loop and keeps an empty payload.
    have = next;
  }
  return packet;
}

bool IsInvalidHeader(const base::Status& status) {
  // The colon is part of the match; errors about the length start differently and give false.
  return !status.ok() && status.message().starts_with(std::string(kInvalidHeader) + ":");
}

}  // namespace protocol
