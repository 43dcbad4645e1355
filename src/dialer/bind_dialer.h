// Dialers bound to one line of a multi-line host (its local address, its
// network device, or both), for the auxiliary traffic of a test: dispatch
// requests and download URL checks. Plain functions; thread-safe.
#pragma once

#include <string>

#include "base/status.h"
#include "dialer/dialer.h"

namespace dialer {

// For dispatch requests: an IPv4 `ip` becomes the local address; an IPv6
// one is never bound but, when `nic` is empty, selects the device that holds
// it. Every socket gets SO_REUSEADDR, SO_REUSEPORT and the device, if any.
// Connect time-out 10 s, keep-alive 30 s. Fails with "invalid ip addr: <ip>"
// when `ip` is not an address. Either argument may be empty.
base::Result<Dialer> NewDispatchBindDialer(const std::string& ip, const std::string& nic);

// For download URL checks: connect time-out 10 s, then setDialerBind with no
// IP family preference.
base::Result<Dialer> NewUrlBindDialer(const std::string& ip, const std::string& nic);

// Binds `dialer` to the IP literal `ip` (of the family "ipv4" or "ipv6" ask
// for, either for anything else) and to the device `nic` (the set-up step
// becomes the device binding alone). Fails with
// "laddr <ip> is invaild, err: <reason>" when `ip` is no such address.
base::Status setDialerBind(Dialer& dialer, const std::string& ip, const std::string& nic, const std::string& ipProto);

// The set-up step of the dispatch dialer: SO_REUSEADDR, SO_REUSEPORT and,
// when `nic` is not empty, SO_BINDTODEVICE; the first failure is returned.
SocketSetup getDialer(const std::string& nic);

// The first interface, in the system's order, with an address whose network
// (address and prefix) contains `ip`; "IP address <ip> not found on any
// interface" when there is none.
base::Result<std::string> getIPV6NetworkInterface(const std::string& ip);

}  // namespace dialer
