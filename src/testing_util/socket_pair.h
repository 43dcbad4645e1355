// A connected pair of stream sockets, local or over loopback TCP: one end
// for the code under test, the other kept by the test as its peer. For
// tests only.
#pragma once

#include <sys/socket.h>

#include <memory>

#include "base/status.h"
#include "netutil/dial.h"
#include "netutil/listener.h"
#include "netutil/socket_conn.h"

namespace testing_util {

struct SocketPair {
  std::unique_ptr<netutil::SocketConn> served;
  std::unique_ptr<netutil::SocketConn> peer;
};

// Both ends null when the system refuses.
inline SocketPair NewSocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {std::make_unique<netutil::SocketConn>(base::Fd(fds[0])),
          std::make_unique<netutil::SocketConn>(base::Fd(fds[1]))};
}

// One loopback TCP connection: `served` dialed, `peer` accepted.
inline base::Result<SocketPair> NewLoopbackPair() {
  auto listener = netutil::Listener::Listen("127.0.0.1:0");
  if (!listener.ok()) return listener.status();
  auto dialed = netutil::Dial(netutil::Transport::kTcp, (*listener)->Addr(), {});
  if (!dialed.ok()) return dialed.status();
  auto accepted = (*listener)->Accept();
  if (!accepted.ok()) return accepted.status();
  return SocketPair{std::move(*dialed), std::move(*accepted)};
}

// The peer's next read finds the end of the stream.
inline bool PeerSeesEnd(netutil::SocketConn& peer) {
  char byte;
  return netutil::IsEof(peer.Read(&byte, 1).status);
}

}  // namespace testing_util
