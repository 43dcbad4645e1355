/*
 * Checks a client's handshake and builds the answer, and runs the loop that receives and drops UDP
 * datagrams. AuthAnswer goes through frame type, verification and time stamp in that order and
 * returns the first failure. AbsorbDatagrams blocks in recvfrom, passes each datagram to a
 * DeliveryLedger of its own and sends a report back when the ledger gives one.
 */
#include "node/handlers.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string_view>

#include "auth/auth_msg.h"
#include "base/clock.h"
#include "node/io_limits.h"
#include "protocol/delivery.h"
#include "protocol/packet.h"

namespace node {
namespace {

// UDP's 16-bit length field stays below 65536, so no datagram is cut short.
constexpr size_t kLargestDatagram = 64 << 10;

// Left uninitialised: the kernel fills what is used.
std::unique_ptr<char[]> NewBuffer(size_t size) { return std::make_unique_for_overwrite<char[]>(size); }

// Compared as bounds around now, so that no time stamp, however far off,
// overflows a difference.
base::Status CheckClock(int64_t ts, std::chrono::seconds window) {
  if (window.count() == 0) return {};
  const int64_t now = base::UnixNow();
  // Both ends are allowed: with a window of 30 and a clock at 1000, 970 to 1030 passes.
  if (ts < now - window.count() || ts > now + window.count()) {
    return base::Errorf("auth ts %lld is more than %llds from the node's clock (%lld)", static_cast<long long>(ts),
                        static_cast<long long>(window.count()), static_cast<long long>(now));
  }
  return {};
}

}  // namespace

base::Result<std::string> AuthAnswer(uint16_t type, std::string_view payload, const std::string& sn,
                                     std::chrono::seconds clock_window) {
  if (type != protocol::kAuthType) return base::Errorf("not TcpsTpe [%d]", type);
  const base::Result<auth::AuthReq> verified = auth::VerifiedAuthReq(payload);
  if (!verified.ok()) return verified.status();
  if (base::Status timely = CheckClock(verified->Ts, clock_window); !timely.ok()) return timely;
  return auth::NewAuthMsgFor(sn);
}

void AbsorbDatagrams(netutil::SocketConn& socket, const base::StopSignal& stop, const common::Logger& log,
                     DeliveryLedger::Limits limits) {
  const std::unique_ptr<char[]> buf = NewBuffer(kLargestDatagram);
  DeliveryLedger ledger(limits);
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  // If no datagram arrives, both times keep their equal defaults and the log shows 0 seconds.
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last;
  while (true) {
    sockaddr_storage from{};
    // recvfrom overwrites this with the length of the address, so it is set back to the full size
    // each round.
    socklen_t from_size = sizeof(from);
    const ssize_t n = recvfrom(socket.fd(), buf.get(), kLargestDatagram, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    // Looked at before n, so that a read failing because of the shutdown is not logged as an
    // error.
    if (stop.IsClosed()) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      log.Warnw("udp read fail", {{"error", std::strerror(errno)}});
      // The pause keeps a lasting error from spinning the loop, and stop cuts it short.
      if (stop.WaitFor(kErrorPause)) break;
      continue;
    }
    last = std::chrono::steady_clock::now();
    if (datagrams++ == 0) first = last;
    bytes += static_cast<uint64_t>(n);
    // The raw address includes the port, so two sockets on one host are tallied apart.
    const std::string_view sender(reinterpret_cast<const char*>(&from), from_size);
    const std::optional<protocol::DeliveryReport> due = ledger.Count(sender, {buf.get(), static_cast<size_t>(n)}, last);
    if (!due) continue;
    // A report that finds the send buffer full is skipped: the next one
    // carries its figures.
    const std::array<char, protocol::kReportSize> report = protocol::EncodeReport(*due);
    (void)sendto(socket.fd(), report.data(), report.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from),
                 from_size);
  }
  // Seconds from the first datagram to the last: what the bytes arrived over.
  log.Debugw("udp closed", {{"datagrams", datagrams},
                            {"bytes", bytes},
                            {"seconds", std::chrono::duration<double>(last - first).count()}});
}

}  // namespace node
