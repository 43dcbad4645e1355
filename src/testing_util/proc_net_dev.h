// Text in the format of the kernel's /proc/net/dev, for fake hosts that
// tests write (testing_util::FakeHost). For tests only.
#pragma once

#include <cstdint>
#include <string>

namespace testing_util {

// The file's two header lines.
inline constexpr char kProcNetDevHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// One interface line as the kernel prints it; only the byte counters vary.
inline std::string ProcNetDevLine(const std::string& nic, uint64_t rx_bytes, uint64_t tx_bytes) {
  return "  " + nic + ": " + std::to_string(rx_bytes) + " 1 0 0 0 0 0 0 " + std::to_string(tx_bytes) +
         " 1 0 0 0 0 0 0\n";
}

}  // namespace testing_util
