/*
 * Converts between socket addresses, host and port pairs, and their text. Kernel addresses are
 * formatted through JoinHostPort, so they come out in the form SplitHostPort takes apart.
 */
#include "netutil/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace netutil {
namespace {

std::string SockaddrString(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return JoinHostPort(text, std::to_string(ntohs(in->sin_port)));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return JoinHostPort(text, std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

using NameFunction = int (*)(int, sockaddr*, socklen_t*);

// getsockname and getpeername share one signature, so the caller passes the one it wants. A
// failing call, such as asking for the peer of an unconnected socket, gives "".
std::string AddressOf(int fd, NameFunction name) {
  sockaddr_storage addr{};
  socklen_t size = sizeof(addr);
  if (name(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return "";
  return SockaddrString(reinterpret_cast<const sockaddr*>(&addr));
}

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Result<HostPort> SplitHostPort(const std::string& address) {
  const auto fail = [&address](const char* why) { return base::Errorf("address %s: %s", address.c_str(), why); };
  HostPort out;
  if (!address.empty() && address.front() == '[') {
    const size_t end = address.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == address.size() || address[end + 1] != ':') return fail("missing port in address");
    // For "[::1]:80" the closing bracket is at 4: the host is the 3 characters from 1, the port
    // starts at 6.
    out = {address.substr(1, end - 1), address.substr(end + 2)};
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    out = {address.substr(0, colon), address.substr(colon + 1)};
    // Split at the last colon, "2001:db8::1:80" leaves "2001:db8::1" as host, which is ambiguous
    // without brackets and refused.
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (out.port.find(':') != std::string::npos) return fail("too many colons in address");
  // The brackets that enclose the host are already gone, so one found here is stray, as in
  // "a]b:80".
  if ((out.host + out.port).find_first_of("[]") != std::string::npos) return fail("unexpected bracket in address");
  return out;
}

std::string LocalAddrOf(int fd) { return AddressOf(fd, ::getsockname); }

std::string RemoteAddrOf(int fd) { return AddressOf(fd, ::getpeername); }

}  // namespace netutil
