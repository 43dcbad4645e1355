// Opening a connected TCP or UDP socket from a chosen local IP and network
// device, within a connect time-out: at once (Dial, thread-safe), or in
// steps for a caller that waits on its own, such as an event loop (Dialing,
// used by one thread).
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "netutil/ip_proto.h"
#include "netutil/local_ip.h"
#include "netutil/socket_conn.h"

namespace netutil {

enum class Transport { kTcp, kUdp };

struct DialOptions {
  std::string local;  // bare IP to send from, or "" for any
  std::string nic;    // device to bind with SO_BINDTODEVICE, or ""
  IpProto ipp;        // restricts the family of both addresses
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

// Connects to `remote` ("host:port", "[v6]:port"; host names are resolved)
// trying each of its addresses in turn within one overall time-out; the
// first failure is reported. A local address that does not parse as an IP
// of the chosen family fails with "laddr <local> is invaild".
base::Result<std::unique_ptr<SocketConn>> Dial(Transport transport, const std::string& remote,
                                               const DialOptions& options);

// The same dial without blocking: while Pending, the caller waits for fd()
// to become writable or for deadline(), then calls Resume. The connection
// Take gives stays non-blocking. Errors read as Dial's.
class Dialing {
 public:
  using Clock = std::chrono::steady_clock;

  // Resolves `remote` and starts connecting to its first address; fails as Dial
  // fails before any connect.
  static base::Result<std::unique_ptr<Dialing>> Begin(Transport transport, const std::string& remote,
                                                      const DialOptions& options);

  bool Pending() const { return conn_ != nullptr && !done_; }
  int fd() const { return conn_->fd(); }
  Clock::time_point deadline() const { return deadline_; }
  // REQUIRES: Pending(). `timed_out`: the deadline passed first.
  void Resume(bool timed_out);
  // The connection, or why none could be opened. REQUIRES: !Pending(); once.
  base::Result<std::unique_ptr<SocketConn>> Take();

 private:
  using AddrInfoList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

  Dialing(std::string net, std::string remote, AddrInfoList remotes, std::optional<LocalIp> local,
          const DialOptions& options);
  // Starts the addresses from next_ on until one connects, one is pending,
  // or none is left (or time is).
  void Advance();
  void Failed(const base::Status& why);

  const std::string net_;  // "tcp4", "udp", ...
  const std::string remote_;
  const AddrInfoList remotes_;
  const std::optional<LocalIp> local_;
  const std::string nic_;
  const Clock::time_point deadline_;
  const addrinfo* next_;  // the address to try after the current one
  std::unique_ptr<SocketConn> conn_;
  bool done_ = false;
  base::Status first_error_;
};

}  // namespace netutil
