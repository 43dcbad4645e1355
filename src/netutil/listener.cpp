#include "netutil/listener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netutil/host_port.h"

namespace netutil {
namespace {

base::Status SocketError(const std::string& address, const char* op) {
  return base::Errorf("listen tcp %s: %s: %s", address.c_str(), op, std::strerror(errno));
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& address) {
  const base::Result<HostPort> split = SplitHostPort(address);
  if (!split.ok()) return split.status();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const char* host = split->host.empty() ? nullptr : split->host.c_str();
  if (const int rc = getaddrinfo(host, split->port.c_str(), &hints, &list); rc != 0) {
    return base::Errorf("listen tcp %s: %s", address.c_str(), gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);

  const int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketError(address, "socket");
  std::unique_ptr<Listener> listener(new Listener(fd));
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return SocketError(address, "setsockopt");
  if (bind(fd, list->ai_addr, list->ai_addrlen) != 0) return SocketError(address, "bind");
  if (listen(fd, SOMAXCONN) != 0) return SocketError(address, "listen");
  return listener;
}

Listener::~Listener() { ::close(fd_); }

base::Result<std::unique_ptr<SocketConn>> Listener::Accept() {
  for (;;) {
    if (closed_) return ClosedError();
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<SocketConn>(fd);
    if (closed_) return ClosedError();
    // A connection that was reset while queued is not the listener's failure.
    if (errno != EINTR && errno != ECONNABORTED) return base::Errorf("accept: %s", std::strerror(errno));
  }
}

base::Status Listener::Close() {
  if (closed_.exchange(true)) return ClosedError();
  // Shutting a listening socket down wakes a thread blocked in accept.
  if (::shutdown(fd_, SHUT_RDWR) != 0) return base::Errorf("close: %s", std::strerror(errno));
  return {};
}

std::string Listener::Addr() const { return LocalAddrOf(fd_); }

}  // namespace netutil
