/*
 * Builds Dialer values that tie outgoing sockets to one line. Addresses are parsed while the
 * dialer is being made, so a malformed one fails there; the set-up closures run later, on a new
 * socket, and report system errors such as a missing device at that point. Address comparisons go
 * through one local type in which an IPv4-mapped IPv6 address has already become plain IPv4.
 */
#include "dialer/bind_dialer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "netutil/local_ip.h"

namespace dialer {
namespace {

using std::chrono_literals::operator""s;

// An IPv4 or IPv6 address; an IPv4-mapped IPv6 address counts as IPv4.
struct IP {
  // Decides how many of the 16 bytes count: the first 4 for AF_INET, all of them for AF_INET6.
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};

  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<IP> fromIPv6(const unsigned char* bytes) {
  static constexpr unsigned char kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  IP ip;
  if (std::memcmp(bytes, kV4MappedPrefix, sizeof(kV4MappedPrefix)) == 0) {
    std::memcpy(ip.bytes.data(), bytes + sizeof(kV4MappedPrefix), 4);
    return ip;
  }
  ip.family = AF_INET6;
  std::memcpy(ip.bytes.data(), bytes, 16);
  return ip;
}

std::optional<IP> parseIP(const std::string& text) {
  IP ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) return fromIPv6(v6);
  return std::nullopt;
}

// Empty for a null address and for families other than IPv4 and IPv6; getifaddrs lists both kinds,
// for example link-layer entries.
std::optional<IP> fromSockaddr(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  if (addr->sa_family == AF_INET) {
    IP ip;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    return ip;
  }
  if (addr->sa_family == AF_INET6) {
    return fromIPv6(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr);
  }
  return std::nullopt;
}

std::string ipString(const IP& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.family, ip.bytes.data(), text, sizeof(text));
  return text;
}

bool networkContains(const IP& network, const IP& mask, const IP& ip) {
  // Families must agree before the bytes are compared, since size() of one address sets the loop's
  // length for all three.
  if (network.family != ip.family || mask.family != ip.family) return false;
  for (size_t i = 0; i < ip.size(); ++i) {
    if ((network.bytes[i] & mask.bytes[i]) != (ip.bytes[i] & mask.bytes[i])) return false;
  }
  return true;
}

// The storage starts zeroed, so the port stays 0 and the system picks one at bind time. The length
// is that of sockaddr_in, not of the larger storage.
LocalAddr localIPv4(const IP& ip) {
  LocalAddr local;
  auto* in = reinterpret_cast<sockaddr_in*>(&local.addr);
  in->sin_family = AF_INET;
  std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
  local.len = sizeof(sockaddr_in);
  return local;
}

base::Status setFlag(int fd, int option, const char* name) {
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, option, &one, sizeof(one)) != 0) {
    return base::Errorf("setsockopt %s: %s", name, std::strerror(errno));
  }
  return {};
}

base::Status bindToDevice(int fd, const std::string& nic) {
  // The kernel wants the name with its terminating zero byte.
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, nic.c_str(), static_cast<socklen_t>(nic.size() + 1)) != 0) {
    return base::Errorf("setsockopt SO_BINDTODEVICE %s: %s", nic.c_str(), std::strerror(errno));
  }
  return {};
}

}  // namespace

base::Result<Dialer> NewDispatchBindDialer(const std::string& ip, const std::string& nic) {
  Dialer dialer;
  dialer.connect_timeout = 10s;
  dialer.keep_alive = 30s;
  std::string device = nic;
  if (!ip.empty()) {
    const std::optional<IP> parsed = parseIP(ip);
    if (!parsed) return base::Errorf("invalid ip addr: %s", ip.c_str());
    // Tests the parsed family, not the spelling, so a mapped address is bound as IPv4. An IPv6
    // address given together with a device is checked for syntax and then has no further effect.
    if (parsed->family == AF_INET) {
      dialer.local_addr = localIPv4(*parsed);
    } else if (device.empty()) {
      base::Result<std::string> holder = getIPV6NetworkInterface(ip);
      if (!holder.ok()) return holder.status();
      device = *holder;
    }
  }
  // Installed even without a device, because the two reuse flags are wanted on the socket either
  // way.
  dialer.setup = getDialer(device);
  return dialer;
}

base::Result<Dialer> NewUrlBindDialer(const std::string& ip, const std::string& nic) {
  Dialer dialer;
  dialer.connect_timeout = 10s;
  base::Status status = setDialerBind(dialer, ip, nic, "");
  if (!status.ok()) return status;
  return dialer;
}

base::Status setDialerBind(Dialer& dialer, const std::string& ip, const std::string& nic, const std::string& ipProto) {
  // An empty or unknown protocol name falls through to AF_UNSPEC, which leaves the family open.
  const int family = ipProto == "ipv4" ? AF_INET : ipProto == "ipv6" ? AF_INET6 : AF_UNSPEC;
  if (!ip.empty()) {
    // Parsed before the dialer is touched, so a refused address leaves both its local address and
    // its set-up step as they were.
    base::Result<netutil::LocalIp> local = netutil::ParseLocalIp(ip, family);
    if (!local.ok()) return base::Errorf("laddr %s is invaild, err: %s", ip.c_str(), local.message().c_str());
    dialer.local_addr = LocalAddr{local->addr, local->len};
  }
  if (!nic.empty()) {
    // Captures the name by value, as the closure outlives this call. It replaces any set-up step
    // the dialer had; with an empty `nic` the old one stays.
    dialer.setup = [nic](int fd) { return bindToDevice(fd, nic); };
  }
  return {};
}

SocketSetup getDialer(const std::string& nic) {
  // The steps run in order and each needs the previous one to succeed, so the status returned is
  // that of the first failure.
  return [nic](int fd) {
    base::Status status = setFlag(fd, SO_REUSEADDR, "SO_REUSEADDR");
    if (status.ok()) status = setFlag(fd, SO_REUSEPORT, "SO_REUSEPORT");
    if (status.ok() && !nic.empty()) status = bindToDevice(fd, nic);
    return status;
  };
}

base::Result<std::string> getIPV6NetworkInterface(const std::string& ip) {
  const std::optional<IP> wanted = parseIP(ip);
  if (!wanted) return base::Errorf("invalid ip addr: %s", ip.c_str());
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Errorf("list network interfaces: %s", std::strerror(errno));
  // Frees the list on every way out of the function, including the return from inside the loop.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const std::optional<IP> address = fromSockaddr(entry->ifa_addr);
    const std::optional<IP> mask = fromSockaddr(entry->ifa_netmask);
    // An entry lacking an address or a mask is passed over. The name is copied into a string
    // before the guard frees the list.
    if (address && mask && networkContains(*address, *mask, *wanted)) return std::string(entry->ifa_name);
  }
  // Prints the parsed address, not the input: "2001:db8:0::99" appears as "2001:db8::99".
  return base::Errorf("IP address %s not found on any interface", ipString(*wanted).c_str());
}

}  // namespace dialer
