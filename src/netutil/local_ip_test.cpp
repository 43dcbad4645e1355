/*
 * Feeds a table of texts to ParseLocalIp and checks whether each is refused or which family comes
 * back, port 0 included.
 */
#include "netutil/local_ip.h"

#include <netinet/in.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace netutil {
namespace {

TEST(LocalIpTest, OnlyStandardLiteralsOfTheFamily) {
  struct Case {
    std::string text;
    int family;
    int want_family;  // AF_UNSPEC: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", AF_UNSPEC, AF_INET},
      {"192.0.2.10", AF_INET, AF_INET},
      {"::1", AF_UNSPEC, AF_INET6},
      {"2001:db8::1", AF_INET6, AF_INET6},
      {"::ffff:127.0.0.1", AF_UNSPEC, AF_INET6},
      {"fe80::1%lo", AF_INET6, AF_INET6},
      {"127.0.0.1", AF_INET6, AF_UNSPEC},
      {"::1", AF_INET, AF_UNSPEC},
      {"127.1", AF_UNSPEC, AF_UNSPEC},
      {"1.2.3", AF_INET, AF_UNSPEC},
      {"0177.0.0.1", AF_UNSPEC, AF_UNSPEC},
      {"0x7f.0.0.1", AF_UNSPEC, AF_UNSPEC},
      {"2130706433", AF_UNSPEC, AF_UNSPEC},
      {"127.0.0.01", AF_UNSPEC, AF_UNSPEC},
      {" 127.0.0.1", AF_UNSPEC, AF_UNSPEC},
      {"[::1]", AF_UNSPEC, AF_UNSPEC},
      {"localhost", AF_UNSPEC, AF_UNSPEC},
      {"", AF_UNSPEC, AF_UNSPEC},
  };
  for (const Case& c : cases) {
    const base::Result<LocalIp> got = ParseLocalIp(c.text, c.family);
    if (c.want_family == AF_UNSPEC) {
      EXPECT_FALSE(got.ok()) << "input: \"" << c.text << "\" family " << c.family;
      // A refused result has no address to look at.
      continue;
    }
    // Fatal, because the lines below read the value inside the result.
    ASSERT_TRUE(got.ok()) << "input: \"" << c.text << "\": " << got.message();
    EXPECT_EQ(got->family, c.want_family) << "input: " << c.text;
    EXPECT_EQ(got->addr.ss_family, c.want_family) << "input: " << c.text;
    // The port sits in a different struct for each family; 0 is the same in network and host
    // order, so no ntohs is needed.
    const in_port_t port = c.want_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(got->addr).sin_port
                                                    : reinterpret_cast<const sockaddr_in6&>(got->addr).sin6_port;
    EXPECT_EQ(port, 0) << "input: " << c.text;
  }
}

}  // namespace
}  // namespace netutil
