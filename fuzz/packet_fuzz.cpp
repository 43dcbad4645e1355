// Frames read by protocol::ReadPacket from a real socket pair carrying the
// input, checked against a plain reading of the same bytes: every frame
// comes back whole, a wrong magic or a declared length above kMaxPayload is
// refused (and nothing that large is ever allocated), and the end of the
// bytes ends the stream.
#include <sanitizer/allocator_interface.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/packet.h"

namespace {

// Larger inputs could fill the socket buffer before anything reads it.
constexpr size_t kMaxInput = 64 << 10;

uint32_t BigEndian(std::string_view bytes) {
  uint32_t value = 0;
  for (const char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// The harness itself allocates far less, so only the reader can reach this.
void OnAllocation(const volatile void*, size_t size) { Check(size <= protocol::kMaxPayload); }
void OnRelease(const volatile void*) {}

// Compares one ReadPacket result with the next frame of `rest` and consumes
// it; false when the stream is over.
bool CheckNextFrame(const base::Result<protocol::Packet>& got, std::string_view& rest) {
  if (rest.size() < protocol::kHeaderSize) {
    Check(!got.ok());
    return false;
  }
  if (BigEndian(rest.substr(0, 2)) != protocol::kMagic) {
    Check(protocol::IsInvalidHeader(got.status()));
    return false;
  }
  const uint32_t length = BigEndian(rest.substr(4, 4));
  if (length > protocol::kMaxPayload) {
    Check(!got.ok() && got.message().starts_with("frame length "));
    return false;
  }
  if (rest.size() - protocol::kHeaderSize < length) {
    Check(!got.ok() && !protocol::IsInvalidHeader(got.status()));
    return false;
  }
  Check(got.ok());
  const std::string_view payload = rest.substr(protocol::kHeaderSize, length);
  Check(got->type == BigEndian(rest.substr(2, 2)));
  Check(std::string_view(got->payload.data(), got->payload.size()) == payload);
  rest.remove_prefix(protocol::kHeaderSize + length);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Check(__sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease) == 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  netutil::SocketConn reader(fds[0]);
  netutil::SocketConn writer(fds[1]);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  Check(writer.Write(rest.data(), rest.size()).status.ok());
  Check(writer.Close().ok());
  while (CheckNextFrame(protocol::ReadPacket(reader), rest)) {
  }
  return 0;
}
