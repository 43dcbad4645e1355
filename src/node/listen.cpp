/*
 * Turns a numeric "HOST:PORT" text into a bound UDP socket; the first step that fails ends the
 * work with an error naming the address and, past the split, the step's own reason.
 */
#include "node/listen.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netutil/host_port.h"

namespace node {
namespace {

// Bursts of datagrams wait here; the kernel caps it at net.core.rmem_max.
constexpr int kReceiveBuffer = 4 << 20;

}  // namespace

base::Result<std::unique_ptr<netutil::SocketConn>> ListenUdp(const std::string& address) {
  const base::Result<netutil::HostPort> split = netutil::SplitHostPort(address);
  if (!split.ok()) return split.status();
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // A null host together with AI_PASSIVE yields the wildcard address, so ":9000" listens on any
  // address.
  const char* host = split->host.empty() ? nullptr : split->host.c_str();
  if (const int rc = getaddrinfo(host, split->port.c_str(), &hints, &list); rc != 0) {
    return base::Errorf("listen udp %s: %s", address.c_str(), gai_strerror(rc));
  }
  // Frees the list on each return below; it must live until bind has read ai_addr.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  const int fd = socket(list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen udp %s: socket: %s", address.c_str(), std::strerror(errno));
  auto conn = std::make_unique<netutil::SocketConn>(fd);
  // Best effort: if the size is refused, the socket keeps its default buffer and still serves.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  if (bind(fd, list->ai_addr, list->ai_addrlen) != 0) {
    return base::Errorf("listen udp %s: bind: %s", address.c_str(), std::strerror(errno));
  }
  return conn;
}

}  // namespace node
