#include "netutil/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "netutil/host_port.h"
#include "netutil/local_ip.h"

namespace netutil {
namespace {

using Clock = std::chrono::steady_clock;
using AddrInfoList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

struct Network {
  std::string name;  // "tcp4", "udp", ...
  int family = AF_UNSPEC;
  int socket_type = SOCK_STREAM;
};

Network NetworkFor(Transport transport, const IpProto& ipp) {
  Network net;
  net.name = transport == Transport::kTcp ? "tcp" : "udp";
  net.socket_type = transport == Transport::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  if (ipp == kIPv4) {
    net.name += "4";
    net.family = AF_INET;
  } else if (ipp == kIPv6) {
    net.name += "6";
    net.family = AF_INET6;
  }
  return net;
}

// getaddrinfo's list, or its error text.
base::Result<AddrInfoList> Resolve(const char* host, const char* port, int family, int socket_type, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socket_type;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host, port, &hints, &list);
  if (rc != 0) return base::Status::Error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  return AddrInfoList(list, &freeaddrinfo);
}

base::Status SocketError(const char* op, int error) { return base::Errorf("%s: %s", op, std::strerror(error)); }

// Waits for a non-blocking connect to finish before `deadline`.
base::Status AwaitConnect(int fd, Clock::time_point deadline) {
  pollfd wait{fd, POLLOUT, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Status::Error("i/o timeout");
    const int rc = poll(&wait, 1, static_cast<int>(left.count()));
    if (rc > 0) break;
    if (rc < 0 && errno != EINTR) return SocketError("poll", errno);
  }
  int error = 0;
  socklen_t size = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  return error == 0 ? base::Status() : SocketError("connect", error);
}

base::Result<std::unique_ptr<SocketConn>> DialAddress(const addrinfo& remote, const LocalIp* local,
                                                      const std::string& nic, Clock::time_point deadline) {
  const int fd = socket(remote.ai_family, remote.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, remote.ai_protocol);
  if (fd < 0) return SocketError("socket", errno);
  auto conn = std::make_unique<SocketConn>(fd);
  // The name goes with its terminating zero byte.
  if (!nic.empty() && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, nic.c_str(), nic.size() + 1) != 0) {
    return base::Errorf("setsockopt SO_BINDTODEVICE %s: %s", nic.c_str(), std::strerror(errno));
  }
  if (local != nullptr && bind(fd, reinterpret_cast<const sockaddr*>(&local->addr), local->len) != 0) {
    return SocketError("bind", errno);
  }
  if (connect(fd, remote.ai_addr, remote.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return SocketError("connect", errno);
    if (base::Status waited = AwaitConnect(fd, deadline); !waited.ok()) return waited;
  }
  // Reads and writes block from here on; Close unblocks them.
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return SocketError("fcntl", errno);
  return conn;
}

}  // namespace

base::Result<std::unique_ptr<SocketConn>> Dial(Transport transport, const std::string& remote,
                                               const DialOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  Network net = NetworkFor(transport, options.ipp);
  const auto fail = [&](const std::string& why) {
    return base::Errorf("dial %s %s: %s", net.name.c_str(), remote.c_str(), why.c_str());
  };

  std::optional<LocalIp> local;
  if (!options.local.empty()) {
    auto parsed = ParseLocalIp(options.local, net.family);
    if (!parsed.ok()) return base::Errorf("laddr %s is invaild", options.local.c_str());
    local = *parsed;
    // The remote address must be of the local address's family.
    net.family = local->family;
  }

  const base::Result<HostPort> split = SplitHostPort(remote);
  if (!split.ok()) return fail(split.message());
  // An empty host means this host, as getaddrinfo reads a null name.
  const char* host = split->host.empty() ? nullptr : split->host.c_str();
  const auto remotes = Resolve(host, split->port.c_str(), net.family, net.socket_type, 0);
  if (!remotes.ok()) return fail("lookup " + split->host + ": " + remotes.message());

  base::Status first_error;
  for (const addrinfo* ai = remotes->get(); ai != nullptr; ai = ai->ai_next) {
    auto conn = DialAddress(*ai, local ? &*local : nullptr, options.nic, deadline);
    if (conn.ok()) return conn;
    if (first_error.ok()) first_error = conn.status();
    if (Clock::now() >= deadline) break;
  }
  return fail(first_error.message());
}

}  // namespace netutil
