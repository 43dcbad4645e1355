#include "node/handlers.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/auth_msg.h"
#include "node/io_limits.h"
#include "protocol/packet.h"

namespace node {
namespace {

constexpr size_t kLargestDatagram = 64 << 10;

// Left uninitialised: the kernel fills what is used.
std::unique_ptr<char[]> NewBuffer(size_t size) { return std::make_unique_for_overwrite<char[]>(size); }

// Reads and drops everything until the stream ends; returns the byte count.
uint64_t Discard(netutil::SocketConn& conn) {
  const std::unique_ptr<char[]> buf = NewBuffer(kReadBuffer);
  uint64_t bytes = 0;
  while (true) {
    const netutil::IoResult r = conn.Read(buf.get(), kReadBuffer);
    bytes += r.count;
    if (!r.status.ok()) return bytes;
  }
}

// When the next block is due for a stream at `rate` that has sent `sent` bytes.
std::chrono::steady_clock::duration Due(uint64_t sent, units::Size rate) {
  const std::chrono::duration<double> seconds(static_cast<double>(sent) * 8 / static_cast<double>(rate.bits()));
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
}

// Compared as bounds around now, so that no time stamp, however far off,
// overflows a difference.
base::Status CheckClock(int64_t ts, std::chrono::seconds window) {
  if (window.count() == 0) return {};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (ts < now - window.count() || ts > now + window.count()) {
    return base::Errorf("auth ts %lld is more than %llds from the node's clock (%lld)", static_cast<long long>(ts),
                        static_cast<long long>(window.count()), static_cast<long long>(now));
  }
  return {};
}

}  // namespace

base::Status AnswerAuth(netutil::SocketConn& conn, const std::string& sn, std::chrono::seconds clock_window) {
  const base::Result<protocol::Packet> request = protocol::ReadPacket(conn, protocol::kMaxAuthPayload);
  if (!request.ok()) return request.status();
  if (request->type != protocol::kAuthType) return base::Errorf("not TcpsTpe [%d]", request->type);
  const std::string_view payload(request->payload.data(), request->payload.size());
  const base::Result<auth::AuthReq> verified = auth::VerifiedAuthReq(payload);
  if (!verified.ok()) return verified.status();
  if (base::Status timely = CheckClock(verified->Ts, clock_window); !timely.ok()) return timely;
  const base::Result<std::string> answer = auth::NewAuthMsgFor(sn);
  if (!answer.ok()) return answer.status();
  return protocol::WritePacket(protocol::kAuthType, answer->data(), answer->size(), conn).status;
}

void StreamBlocks(netutil::SocketConn& conn, const StreamOptions& options, const base::StopSignal& stop,
                  const common::Logger& log) {
  const std::vector<char> block(options.block_bytes, 0);
  uint64_t received = 0;
  std::thread reader([&conn, &received] {
    try {
      received = Discard(conn);
    } catch (const std::bad_alloc&) {
      (void)conn.Close();  // ends the writer too
    }
  });
  const auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  base::Status end;
  while (true) {
    const bool stopped =
        options.rate.bits() > 0 ? stop.WaitUntil(start + Due(sent, options.rate)) : stop.IsClosed();
    if (stopped) break;
    const netutil::IoResult w = conn.Write(block.data(), block.size());
    sent += w.count;
    if (!w.status.ok()) {
      end = w.status;
      break;
    }
  }
  (void)conn.Close();
  reader.join();
  log.Debugw("stream ended", {{"sent", sent}, {"received", received}, {"end", end.message()}});
}

void AbsorbDatagrams(netutil::SocketConn& socket, const base::StopSignal& stop, const common::Logger& log) {
  const std::unique_ptr<char[]> buf = NewBuffer(kLargestDatagram);
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  while (true) {
    const netutil::IoResult r = socket.Read(buf.get(), kLargestDatagram);
    if (stop.IsClosed()) break;
    if (!r.status.ok()) {
      log.Warnw("udp read fail", {{"error", r.status.message()}});
      if (stop.WaitFor(kErrorPause)) break;
      continue;
    }
    ++datagrams;
    bytes += r.count;
  }
  log.Debugw("udp closed", {{"datagrams", datagrams}, {"bytes", bytes}});
}

}  // namespace node
