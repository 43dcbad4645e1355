/*
 * Checks the trimming on fixed strings, then the whole sysctl call against the kernel's own value
 * under /proc.
 */
#include "vantro/tcp_congestion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"

namespace vantro {
namespace {

TEST(TrimCongestionOutput, CutsThePrefixAndOneNewline) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The prefix has to match byte for byte at the very start: without the spaces around "=", or
  // with a leading space, it stays.
  const std::vector<Case> cases = {
      {"net.ipv4.tcp_congestion_control = cubic\n", "cubic"},
      {"cubic", "cubic"},
      {"", ""},
      {"net.ipv4.tcp_congestion_control = bbr\n\n", "bbr\n"},
      {"net.ipv4.tcp_congestion_control = ", ""},
      {"net.ipv4.tcp_congestion_control=bbr\n", "net.ipv4.tcp_congestion_control=bbr"},
      {" net.ipv4.tcp_congestion_control = bbr", " net.ipv4.tcp_congestion_control = bbr"},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimCongestionOutput(c.input), c.want) << "input: " << c.input;
  }
}

TEST(GetTcpCongestionControlAlgo, NamesTheKernelsAlgorithm) {
  const auto proc = base::ReadFile("/proc/sys/net/ipv4/tcp_congestion_control");
  if (!std::filesystem::exists("/usr/sbin/sysctl") || !proc.ok()) GTEST_SKIP() << "no sysctl on this host";
  // The /proc file ends in the newline that trimming removed, so it is put back before comparing.
  EXPECT_EQ(GetTcpCongestionControlAlgo() + "\n", *proc);
}

}  // namespace
}  // namespace vantro
