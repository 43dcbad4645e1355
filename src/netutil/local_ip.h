// The local address a socket binds to before it connects: an IP literal in
// its standard form, port 0. Every dialer reads its local address here, so
// that one text is accepted or refused alike whichever transport uses it.
// A pure function; thread-safe.
#pragma once

#include <sys/socket.h>

#include <string>

#include "base/status.h"

namespace netutil {

struct LocalIp {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// `text` as an address of `family` (AF_UNSPEC for either): a dotted quad
// ("192.0.2.10"), or IPv6 text with an optional zone ("fe80::1%eth0").
// Host names, brackets and the old IPv4 shorthands ("127.1", "0177.0.0.1",
// "0x7f.1") are refused; the error is the reason.
base::Result<LocalIp> ParseLocalIp(const std::string& text, int family);

}  // namespace netutil
