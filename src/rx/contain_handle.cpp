/*
 * Picks the line to test on a container-mode host by matching interface addresses with the
 * dial-ups in the network description. ContainHandle reads the description first and asks for the
 * interfaces only when the run mode calls for it. A failure in either step gives the caller's
 * input back instead of an error.
 */
#include "rx/contain_handle.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/host_paths.h"
#include "networkparser/network_record.h"

namespace rx {
namespace {

// Gives an empty text for other address families, such as a link-layer entry, which ListInterfaces
// then skips.
std::string AddressText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Compares addresses as text, so the description must spell them as inet_ntop does. The result
// points into `record` and must not outlive it; null means that no dial-up matches.
const networkparser::DialNode* DialNodeOf(const networkparser::NetworkRecord& record, const Interface& nic) {
  for (const auto& addr : nic.Addrs) {
    for (const auto& node : record.PPPOEConfig.PPPONics) {
      if (node.PPPOEIp == addr) return &node;
    }
  }
  return nullptr;
}

}  // namespace

base::Result<std::vector<Interface>> ListInterfaces() {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return base::Errorf("list interfaces: %s", std::strerror(errno));
  std::vector<Interface> out;
  // The array ends with an entry of index 0. Starting from the names keeps interfaces without an
  // address in the list.
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) out.push_back({n->if_name, {}});
  if_freenameindex(names);

  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) return base::Errorf("list addresses: %s", std::strerror(errno));
  for (ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const std::string text = AddressText(a->ifa_addr);
    if (text.empty()) continue;
    for (auto& nic : out) {
      // getifaddrs gives one entry per address, so an interface with two addresses is found twice.
      if (nic.Name == a->ifa_name) nic.Addrs.push_back(text);
    }
  }
  freeifaddrs(addrs);
  return out;
}

Narrowed ContainHandle(const std::vector<AddrInfo>& lines, units::Size bandwidth, const InterfaceLister& list) {
  const Narrowed unchanged{lines, bandwidth};
  networkparser::NetworkRecord record = networkparser::NewNetworkRecord();
  if (!record.Init(base::HostPath(kNetworkFile)).ok()) return unchanged;
  if (record.PPPOEConfig.RunMode != "container") return unchanged;
  auto interfaces = list();
  if (!interfaces.ok()) return unchanged;

  // The interfaces' order decides, not that of `lines`: if two lines match, the interface listed
  // first wins.
  for (const Interface& nic : *interfaces) {
    for (const AddrInfo& line : lines) {
      if (line.Nic != nic.Name) continue;
      const networkparser::DialNode* node = DialNodeOf(record, nic);
      if (node == nullptr) continue;
      // The description holds a bare number: "100" is parsed as "100Mb". A text that does not
      // parse leaves the caller's bandwidth in place.
      auto node_bw = units::ParseSize(node->NetworkBw + "Mb");
      return {{{nic.Name, "", nic.Name}}, node_bw.ok() ? *node_bw : bandwidth};
    }
  }
  return unchanged;
}

}  // namespace rx
