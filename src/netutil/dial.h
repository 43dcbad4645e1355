// Opening a connected TCP or UDP socket from a chosen local IP and network
// device, within a connect time-out. A free function without state;
// thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/status.h"
#include "netutil/ip_proto.h"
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

}  // namespace netutil
