/*
 * Opens TCP connections to a node and, when asked, proves both ends to each other before handing
 * the connection out. The dial passes its result to the handshake, which runs on a thread of its
 * own while the caller waits as the watchdog. On success ownership returns to the caller; on
 * failure the connection has been closed and an error comes back instead.
 */
#include "protocol/conn.h"

#include <string_view>
#include <thread>
#include <utility>

#include "auth/auth_msg.h"
#include "base/stop_signal.h"
#include "netutil/dial.h"
#include "protocol/packet.h"

namespace protocol {
namespace {

// One handshake exchange, without a time limit: our signed message out, the
// node's signed message back.
base::Status authTcpsReq(netutil::SocketConn& conn, const common::Logger& log) {
  const base::Result<std::string> msg = auth::NewAuthMsg(log);
  if (!msg.ok()) return msg.status();
  if (auto sent = WritePacket(kAuthType, msg->data(), msg->size(), conn); !sent.status.ok()) return sent.status;
  // The limit applies to the length the header declares, so a frame that announces too much fails
  // without its payload.
  const base::Result<Packet> reply = ReadPacket(conn, kMaxAuthPayload);
  if (!reply.ok()) return reply.status();
  if (reply->type != kAuthType) return base::Errorf("not TcpsTpe [%d]", reply->type);
  return auth::VerifyAuthMsg(std::string_view(reply->payload.data(), reply->payload.size()));
}

}  // namespace

base::Result<ConnPtr> GetRawConn(const std::string& local, const std::string& remote, const std::string& nic,
                                 const netutil::IpProto& ipp, base::Deadline deadline) {
  return netutil::Dial(netutil::Transport::kTcp, remote, {local, nic, ipp, base::Within(kDialTimeout, deadline)});
}

base::Result<ConnPtr> GetAuthConn(const std::string& local, const std::string& remote, const std::string& nic,
                                  const netutil::IpProto& ipp, const common::Logger& log,
                                  base::Deadline deadline) {
  base::Result<ConnPtr> conn = GetRawConn(local, remote, nic, ipp, deadline);
  if (!conn.ok()) return conn;
  // A near deadline shortens the 3 seconds, since the dial may have used up part of it.
  return AuthConn(std::move(conn).value(), base::Within(kAuthWatchdog, deadline), log);
}

base::Result<ConnPtr> AuthConn(ConnPtr conn, std::chrono::milliseconds watchdog, const common::Logger& log) {
  // Written by the task without a lock, so it may be read only after the join.
  base::Status auth_error;
  base::StopSignal done;
  std::thread task([&] {
    auth_error = authTcpsReq(*conn, log);
    done.Close();
  });

  base::Status timeout_error;
  if (!done.WaitFor(watchdog)) {
    // Closing unblocks the exchange, so the join below returns promptly.
    const base::Status closed = conn->Close();
    timeout_error = closed.ok() ? base::Errorf("auth time out")
                                : base::Errorf("err :[%s], close err :[%s]", "auth time out", closed.message().c_str());
  }
  task.join();

  // The exchange can succeed just as the watchdog fires; the connection is closed by then, so the
  // timeout still wins.
  if (auth_error.ok()) {
    if (!timeout_error.ok()) return timeout_error;
    return conn;
  }
  if (!timeout_error.ok()) {
    return base::Errorf("%s, authErr :[%s]", timeout_error.message().c_str(), auth_error.message().c_str());
  }
  // Here the exchange failed in time, so nothing has closed the connection yet.
  if (const base::Status closed = conn->Close(); !closed.ok()) {
    return base::Errorf("authErr :[%s], close err :[%s]", auth_error.message().c_str(), closed.message().c_str());
  }
  return auth_error;
}

}  // namespace protocol
