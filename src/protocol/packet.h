// Frames of the node protocol: magic 0x1234, 16-bit type, 32-bit length and
// the payload, all big-endian. Free functions without state; a connection
// has one writer and one reader at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "netutil/socket_conn.h"

namespace protocol {

inline constexpr uint16_t kMagic = 0x1234;
inline constexpr uint16_t kDataType = 0;
inline constexpr uint16_t kAuthType = 1;
inline constexpr size_t kHeaderSize = 8;
// A declared payload above this is refused before anything is allocated.
inline constexpr uint32_t kMaxPayload = 64u << 20;
// An authentication frame carries one small AuthReq; a peer that declares
// more is refused before it can make us hold megabytes per connection.
inline constexpr uint32_t kMaxAuthPayload = 4096;

// The size a frame's payload buffer takes next, holding `have` bytes of
// `length`: it grows with the bytes that arrive, so that a peer that only
// declares a large frame makes us hold no more than it sent.
size_t NextPayloadSize(size_t have, uint32_t length);

// A frame's header as it travels: magic, type and payload length.
struct FrameHeader {
  uint16_t type = 0;
  uint32_t length = 0;
};

// Writes the header of a frame of `type` with `length` payload bytes into
// `out`, which has room for kHeaderSize bytes.
void EncodeHeader(uint16_t type, uint32_t length, unsigned char* out);

// A whole frame: the header, then `payload`.
std::string EncodeFrame(uint16_t type, std::string_view payload);

// The header in the kHeaderSize bytes at `in`. Fails as ReadPacket does on
// a wrong magic or a length above `max_payload`.
base::Result<FrameHeader> DecodeHeader(const unsigned char* in, uint32_t max_payload = kMaxPayload);

struct Packet {
  uint16_t type = 0;
  std::vector<char> payload;
};

// Sends one frame in a single gathered write; the count includes the header.
netutil::IoResult WritePacket(uint16_t type, const char* payload, size_t len, netutil::SocketConn& conn);

// Reads one frame of any type. A wrong magic fails with
// "invaild header: magic numer is <n>" (see IsInvalidHeader); a declared
// length above `max_payload` fails with "frame length <n> exceeds the limit
// of <max> bytes" before anything is read or allocated for it.
base::Result<Packet> ReadPacket(netutil::SocketConn& conn, uint32_t max_payload = kMaxPayload);

// True for the wrong-magic error of ReadPacket.
bool IsInvalidHeader(const base::Status& status);

}  // namespace protocol
