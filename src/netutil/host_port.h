// Network address texts: "host:port", with an IPv6 host in square brackets
// ("[2001:db8::1]:8080"). Plain functions; thread-safe.
#pragma once

#include <string>

#include "base/status.h"

namespace netutil {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", bracketing a host that contains ":".
std::string JoinHostPort(const std::string& host, const std::string& port);

// The inverse of JoinHostPort; "address <a>: missing port in address" and
// similar errors for texts that are not of that form.
base::Result<HostPort> SplitHostPort(const std::string& address);

// The local and the peer address of the socket `fd` as JoinHostPort text;
// "" when it has none or is not an IP socket.
std::string LocalAddrOf(int fd);
std::string RemoteAddrOf(int fd);

}  // namespace netutil
