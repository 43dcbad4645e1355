/*
 * Opens sockets with non-blocking connects, one resolved address after another, under a single
 * deadline. Begin resolves the remote and lets Advance start the first address that does not fail
 * at once; each Resume then settles that attempt and, on failure, moves on through Advance. conn_
 * and done_ carry the state between calls: until Take, a socket with done_ unset is pending, a
 * socket with done_ set is connected, and no socket means the dial failed. Dial is the blocking
 * form, driving the same steps with poll.
 */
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

struct Network {
  std::string name;  // "tcp4", "udp", ...
  int family = AF_UNSPEC;
  int socket_type = SOCK_STREAM;
};

// No preference leaves the family AF_UNSPEC and the name without a digit: TCP with kIPv4 reads
// "tcp4", with kIPAny "tcp".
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

base::Status SocketError(const char* op, int error) { return base::Errorf("%s: %s", op, std::strerror(error)); }

base::Status TimeoutError() { return base::Status::Error("i/o timeout"); }

// Waits until `fd` is writable or `deadline` passed; false on the deadline.
bool AwaitWritable(int fd, Clock::time_point deadline) {
  pollfd wait{fd, POLLOUT, 0};
  for (;;) {
    // Rounded up, because truncating would turn a last 0.4 ms into 0 and report the time-out
    // before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int rc = poll(&wait, 1, static_cast<int>(left.count()));
    // A failing poll leaves the connect's own error to SO_ERROR.
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
  }
}

// The outcome of a non-blocking connect that reported writable.
base::Status ConnectError(int fd) {
  int error = 0;
  socklen_t size = sizeof(error);
  // A finished connect makes the socket writable whether it succeeded or not; SO_ERROR holds the
  // outcome, 0 for success.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  return error == 0 ? base::Status() : SocketError("connect", error);
}

// A socket for `remote` whose connect has begun; `connected` tells whether
// it already finished.
base::Result<std::unique_ptr<SocketConn>> StartConnect(const addrinfo& remote, const LocalIp* local,
                                                       const std::string& nic, bool& connected) {
  const int fd = socket(remote.ai_family, remote.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, remote.ai_protocol);
  if (fd < 0) return SocketError("socket", errno);
  // Owned from here on, so the early returns below close the descriptor.
  auto conn = std::make_unique<SocketConn>(base::Fd(fd));
  // The name goes with its terminating zero byte.
  if (!nic.empty() && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, nic.c_str(), nic.size() + 1) != 0) {
    return base::Errorf("setsockopt SO_BINDTODEVICE %s: %s", nic.c_str(), std::strerror(errno));
  }
  if (local != nullptr && bind(fd, reinterpret_cast<const sockaddr*>(&local->addr), local->len) != 0) {
    return SocketError("bind", errno);
  }
  connected = connect(fd, remote.ai_addr, remote.ai_addrlen) == 0;
  // A connect interrupted by a signal goes on in the background like one in progress, so both are
  // waited for rather than retried.
  if (!connected && errno != EINPROGRESS && errno != EINTR) return SocketError("connect", errno);
  return conn;
}

}  // namespace

base::Result<std::unique_ptr<SocketConn>> Dial(Transport transport, const std::string& remote,
                                               const DialOptions& options) {
  base::Result<std::unique_ptr<Dialing>> dialing = Dialing::Begin(transport, remote, options);
  if (!dialing.ok()) return dialing.status();
  Dialing& d = **dialing;
  while (d.Pending()) d.Resume(!AwaitWritable(d.fd(), d.deadline()));
  base::Result<std::unique_ptr<SocketConn>> conn = d.Take();
  if (!conn.ok()) return conn;
  // Reads and writes block from here on; Close unblocks them.
  const int fd = (*conn)->fd();
  // Only O_NONBLOCK is cleared; the other status flags are read back and kept.
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return SocketError("fcntl", errno);
  return conn;
}

base::Result<std::unique_ptr<Dialing>> Dialing::Begin(Transport transport, const std::string& remote,
                                                      const DialOptions& options) {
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
  addrinfo hints{};
  hints.ai_family = net.family;
  hints.ai_socktype = net.socket_type;
  addrinfo* list = nullptr;
  // An empty host means this host, as getaddrinfo reads a null name.
  const int rc = getaddrinfo(split->host.empty() ? nullptr : split->host.c_str(), split->port.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM only says that errno holds the cause; the other codes have texts of their own.
    return fail("lookup " + split->host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  // The constructor sets the deadline, after the lookup has returned, so the time spent resolving
  // does not count against options.timeout.
  std::unique_ptr<Dialing> dialing(
      new Dialing(net.name, remote, AddrInfoList(list, &freeaddrinfo), std::move(local), options));
  dialing->Advance();
  return dialing;
}

// next_ points into the list remotes_ owns and is set from the member, as the parameter is empty
// once moved from.
Dialing::Dialing(std::string net, std::string remote, AddrInfoList remotes, std::optional<LocalIp> local,
                 const DialOptions& options)
    : net_(std::move(net)),
      remote_(std::move(remote)),
      remotes_(std::move(remotes)),
      local_(std::move(local)),
      nic_(options.nic),
      deadline_(Clock::now() + options.timeout),
      next_(remotes_.get()) {}

void Dialing::Advance() {
  while (next_ != nullptr) {
    const addrinfo& remote = *next_;
    // Stepped before the attempt, so that a later Advance from Resume starts with the following
    // address.
    next_ = next_->ai_next;
    bool connected = false;
    base::Result<std::unique_ptr<SocketConn>> conn = StartConnect(remote, local_ ? &*local_ : nullptr, nic_, connected);
    if (!conn.ok()) {
      Failed(conn.status());
      if (done_) return;
      continue;
    }
    conn_ = std::move(*conn);
    done_ = connected;
    return;
  }
  done_ = true;
}

void Dialing::Resume(bool timed_out) {
  const base::Status connected = timed_out ? TimeoutError() : ConnectError(conn_->fd());
  if (connected.ok()) {
    done_ = true;
    return;
  }
  // Dropping the socket first keeps Pending false and makes Take report the error should no
  // further address connect.
  conn_.reset();
  Failed(connected);
  if (!done_) Advance();
}

void Dialing::Failed(const base::Status& why) {
  // With one address refused and the next timing out, the refusal is what Take reports.
  if (first_error_.ok()) first_error_ = why;
  // Past the deadline no further address is tried, even if some are left.
  if (Clock::now() >= deadline_) done_ = true;
}

base::Result<std::unique_ptr<SocketConn>> Dialing::Take() {
  if (conn_) return std::move(conn_);
  return base::Errorf("dial %s %s: %s", net_.c_str(), remote_.c_str(), first_error_.message().c_str());
}

}  // namespace netutil
