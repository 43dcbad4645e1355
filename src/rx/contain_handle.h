// Container mode: a host whose PPPoE dial-ups run inside a container tests
// only the line whose address belongs to one of its dial-ups.
// Thread-safe; reads the host's network description file each call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "rx/addr_info.h"
#include "units/size.h"

namespace rx {

// The host's network description file (read below the host root).
inline constexpr char kNetworkFile[] = "/etc/korvel/k8s_network.json";

// A network interface with its addresses (no prefix length), in the order
// the system lists them.
struct Interface {
  std::string Name;
  std::vector<std::string> Addrs;
};

using InterfaceLister = std::function<base::Result<std::vector<Interface>>()>;

// The host's interfaces.
base::Result<std::vector<Interface>> ListInterfaces();

struct Narrowed {
  std::vector<AddrInfo> Lines;
  units::Size Bandwidth;
};

// Narrows `lines` to the one PPPoE line of a container-mode host, with the
// dial-up's bandwidth; any other host gets its input back.
Narrowed ContainHandle(const std::vector<AddrInfo>& lines, units::Size bandwidth,
                       const InterfaceLister& list = ListInterfaces);

}  // namespace rx
