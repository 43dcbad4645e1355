// One line of a download test: the NIC and address connections bind to and
// the NIC whose counters measure it. A plain value.
#pragma once

#include <string>

namespace rx {

struct AddrInfo {
  std::string Nic;      // "nic"
  std::string Ip;       // "ip", may be empty
  std::string StatNic;  // "stat_nic"; empty means Nic

  bool operator==(const AddrInfo&) const = default;
};

}  // namespace rx
