/*
 * Runs sysctl and cuts its output down to the bare algorithm name; only stdout is used, so a
 * failed run yields whatever was printed there.
 */
#include "vantro/tcp_congestion.h"

#include <string_view>

#include "cmder/cmder.h"

namespace vantro {

std::string GetTcpCongestionControlAlgo() {
  const cmder::Result run = cmder::ExecuteCmd("/usr/sbin/sysctl net.ipv4.tcp_congestion_control", ".", 10);
  return TrimCongestionOutput(run.Stdout);
}

std::string TrimCongestionOutput(std::string text) {
  constexpr std::string_view kPrefix = "net.ipv4.tcp_congestion_control = ";
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace vantro
