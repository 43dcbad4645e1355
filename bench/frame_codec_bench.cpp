// Throughput of the frame codec against plain copies of the same bytes.
// BM_FrameEncodeDecode encodes one data frame of a default block (32000
// bytes) into a buffer and decodes it from there, as a reader that takes
// the payload where it lies; BM_Memcpy copies the same bytes once.
// BM_FrameRoundTrip writes the frame to a local stream socket pair and reads
// it back with WritePacket and ReadPacket, and BM_SocketRoundTrip moves the
// same bytes through the same kind of pair without framing (the floor the
// socket codec sits on). Rates count payload bytes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/packet.h"

namespace {

constexpr int64_t kDefaultBlock = 32000;

// Both ends of a local stream socket pair, with room for a whole frame.
std::pair<std::unique_ptr<netutil::SocketConn>, std::unique_ptr<netutil::SocketConn>> ConnectedPair(
    benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return {};
  }
  const int buffer = static_cast<int>(state.range(0)) * 4;
  for (const int fd : fds) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  return {std::make_unique<netutil::SocketConn>(base::Fd(fds[0])),
          std::make_unique<netutil::SocketConn>(base::Fd(fds[1]))};
}

void BM_FrameRoundTrip(benchmark::State& state) {
  auto [writer, reader] = ConnectedPair(state);
  if (!writer) return;
  const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!protocol::WritePacket(protocol::kDataType, payload.data(), payload.size(), *writer).status.ok()) {
      state.SkipWithError("WritePacket failed");
      break;
    }
    base::Result<protocol::Packet> packet = protocol::ReadPacket(*reader);
    if (!packet.ok()) {
      state.SkipWithError("ReadPacket failed");
      break;
    }
    benchmark::DoNotOptimize(packet->payload.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SocketRoundTrip(benchmark::State& state) {
  auto [writer, reader] = ConnectedPair(state);
  if (!writer) return;
  const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'x');
  std::vector<char> received(payload.size());
  for (auto _ : state) {
    if (!writer->Write(payload.data(), payload.size()).status.ok() ||
        !netutil::ReadFull(*reader, received.data(), received.size()).status.ok()) {
      state.SkipWithError("socket copy failed");
      break;
    }
    benchmark::DoNotOptimize(received.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_FrameEncodeDecode(benchmark::State& state) {
  const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'x');
  std::vector<unsigned char> frame(protocol::kHeaderSize + payload.size());
  for (auto _ : state) {
    protocol::EncodeHeader(protocol::kDataType, static_cast<uint32_t>(payload.size()), frame.data());
    std::memcpy(frame.data() + protocol::kHeaderSize, payload.data(), payload.size());
    benchmark::ClobberMemory();
    const base::Result<protocol::FrameHeader> header = protocol::DecodeHeader(frame.data());
    if (!header.ok() || header->length != payload.size()) {
      state.SkipWithError("DecodeHeader failed");
      break;
    }
    benchmark::DoNotOptimize(frame.data() + protocol::kHeaderSize);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'x');
  std::vector<char> copy(payload.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), payload.data(), payload.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_FrameEncodeDecode)->Arg(kDefaultBlock);
BENCHMARK(BM_FrameRoundTrip)->Arg(kDefaultBlock);
BENCHMARK(BM_SocketRoundTrip)->Arg(kDefaultBlock);
BENCHMARK(BM_Memcpy)->Arg(kDefaultBlock);

}  // namespace

BENCHMARK_MAIN();
