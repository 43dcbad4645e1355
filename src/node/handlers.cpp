#include "node/handlers.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "auth/auth_msg.h"
#include "base/clock.h"
#include "node/io_limits.h"
#include "protocol/packet.h"

namespace node {
namespace {

constexpr size_t kLargestDatagram = 64 << 10;

// Left uninitialised: the kernel fills what is used.
std::unique_ptr<char[]> NewBuffer(size_t size) { return std::make_unique_for_overwrite<char[]>(size); }

// Compared as bounds around now, so that no time stamp, however far off,
// overflows a difference.
base::Status CheckClock(int64_t ts, std::chrono::seconds window) {
  if (window.count() == 0) return {};
  const int64_t now = base::UnixNow();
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
