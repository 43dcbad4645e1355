// A node list's entry, as tests write them: the node at `ip`:`port`, capped
// at `limitMb` megabits per second in each direction (0: none).
#pragma once

#include <string>

#include "apitypes/dispatch.h"

namespace testing_util {

inline apitypes::dispatch::NodeInSTResp NodeEntry(const std::string& ip, int port, double limitMb = 0) {
  apitypes::dispatch::NodeInSTResp n;
  n.IP = ip;
  n.Port = port;
  n.LimitedBandwidthMb = limitMb;
  return n;
}

}  // namespace testing_util
