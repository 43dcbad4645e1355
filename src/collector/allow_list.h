// The source networks allowed to post reports. A plain value; safe to
// share between threads once built.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace collector {

class AllowList {
 public:
  // Comma-separated networks ("10.0.0.0/8,2001:db8::/32"; a bare address
  // is one host). Empty allows every source.
  static base::Result<AllowList> Parse(const std::string& text);

  // False for an address that is not an IP address. IPv4 sources that a
  // dual-stack socket shows as "::ffff:a.b.c.d" match IPv4 networks.
  bool Allows(const std::string& address) const;
  // Whether a network was given: an empty list allows all, but names none.
  bool Empty() const { return networks_.empty(); }

 private:
  struct Network {
    std::array<uint8_t, 16> prefix{};  // IPv4 in its mapped IPv6 form
    int bits = 0;                      // of the 128
  };
  std::vector<Network> networks_;
};

}  // namespace collector
