// The kernel's TCP congestion-control algorithm, a host fact carried in the
// report record. Thread-safe.
#pragma once

#include <string>

namespace vantro {

// The algorithm's name (e.g. "bbr") as sysctl reports it; empty or partial
// when sysctl fails or times out, which is not an error.
std::string GetTcpCongestionControlAlgo();

// sysctl's output without its "net.ipv4.tcp_congestion_control = " prefix
// and one final newline, each cut only when present.
std::string TrimCongestionOutput(std::string text);

}  // namespace vantro
