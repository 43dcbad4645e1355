#include "netutil/listener.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "netutil/host_port.h"

namespace netutil {
namespace {

base::Status SocketError(const char* network, const std::string& address, const char* op) {
  return base::Errorf("listen %s %s: %s: %s", network, address.c_str(), op, std::strerror(errno));
}

// A socket of `type` bound to `address`, or the error prefixed "listen <network> <address>".
base::Result<base::Fd> BindPassive(const std::string& address, int type, const char* network) {
  const base::Result<HostPort> split = SplitHostPort(address);
  if (!split.ok()) return split.status();
  addrinfo hints{};
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const char* host = split->host.empty() ? nullptr : split->host.c_str();
  if (const int rc = getaddrinfo(host, split->port.c_str(), &hints, &list); rc != 0) {
    return base::Errorf("listen %s %s: %s", network, address.c_str(), gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  base::Fd fd(socket(list->ai_family, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SocketError(network, address, "socket");
  // A restarted node takes its stream port back at once; datagram ports are
  // never shared.
  const int on = 1;
  if ((type == SOCK_STREAM && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) ||
      bind(fd.get(), list->ai_addr, list->ai_addrlen) != 0) {
    return SocketError(network, address, "bind");
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& address) {
  base::Result<base::Fd> fd = BindPassive(address, SOCK_STREAM, "tcp");
  if (!fd.ok()) return fd.status();
  std::unique_ptr<Listener> listener(new Listener(std::move(*fd)));
  if (listen(listener->fd_.get(), SOMAXCONN) != 0) return SocketError("tcp", address, "listen");
  return listener;
}

base::Result<std::unique_ptr<SocketConn>> ListenUdp(const std::string& address) {
  base::Result<base::Fd> fd = BindPassive(address, SOCK_DGRAM, "udp");
  if (!fd.ok()) return fd.status();
  return std::make_unique<SocketConn>(std::move(*fd));
}

base::Result<std::unique_ptr<SocketConn>> Listener::Accept() {
  for (;;) {
    if (closed_) return ClosedError();
    const int fd = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<SocketConn>(base::Fd(fd));
    if (closed_) return ClosedError();
    // A connection that was reset while queued is not the listener's failure.
    if (errno != EINTR && errno != ECONNABORTED) return base::Errorf("accept: %s", std::strerror(errno));
  }
}

base::Status Listener::Close() {
  if (closed_.exchange(true)) return ClosedError();
  // Shutting a listening socket down wakes a thread blocked in accept.
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0) return base::Errorf("close: %s", std::strerror(errno));
  return {};
}

std::string Listener::Addr() const { return LocalAddrOf(fd_.get()); }

}  // namespace netutil
