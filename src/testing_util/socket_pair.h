// A connected pair of local stream sockets: one end for the code under
// test, the other kept by the test as its peer. For tests only.
#pragma once

#include <sys/socket.h>

#include <memory>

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

// The peer's next read finds the end of the stream.
inline bool PeerSeesEnd(netutil::SocketConn& peer) {
  char byte;
  return netutil::IsEof(peer.Read(&byte, 1).status);
}

}  // namespace testing_util
