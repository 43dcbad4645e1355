#include "protocol/packet.h"

#include <sys/uio.h>

#include <limits>
#include <string>

namespace protocol {
namespace {

// Wrong-magic errors start with this text so that callers can tell them apart.
constexpr char kInvalidHeader[] = "invaild header";

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

netutil::IoResult WritePacket(uint16_t type, const char* payload, size_t len, netutil::SocketConn& conn) {
  if (len > std::numeric_limits<uint32_t>::max()) {
    return {0, base::Errorf("frame payload of %zu bytes does not fit the length field", len)};
  }
  const auto byte = [](size_t value, int shift) { return static_cast<unsigned char>(value >> shift); };
  unsigned char header[kHeaderSize] = {byte(kMagic, 8), byte(kMagic, 0), byte(type, 8), byte(type, 0),
                                       byte(len, 24),   byte(len, 16),   byte(len, 8),  byte(len, 0)};
  const iovec vectors[] = {{header, kHeaderSize}, {const_cast<char*>(payload), len}};
  return conn.Writev(vectors, 2);
}

base::Result<Packet> ReadPacket(netutil::SocketConn& conn) {
  unsigned char header[kHeaderSize];
  if (auto r = conn.ReadFull(reinterpret_cast<char*>(header), kHeaderSize); !r.status.ok()) return r.status;
  if (const uint16_t magic = Get16(header); magic != kMagic) {
    return base::Errorf("%s: magic numer is %d", kInvalidHeader, magic);
  }
  const uint32_t length = Get32(header + 4);
  if (length > kMaxPayload) {
    return base::Errorf("frame length %u exceeds the limit of %u bytes", length, kMaxPayload);
  }
  Packet packet;
  packet.type = Get16(header + 2);
  packet.payload.resize(length);
  if (auto r = conn.ReadFull(packet.payload.data(), length); !r.status.ok()) return r.status;
  return packet;
}

bool IsInvalidHeader(const base::Status& status) {
  return !status.ok() && status.message().starts_with(std::string(kInvalidHeader) + ":");
}

}  // namespace protocol
