// Records for the collector's tests. For tests only.
#pragma once

#include <cstdint>
#include <string>

#include "types/external_nic_info.h"

namespace collector {

// A line's record: its NIC p95 against a contract, ending at `end`.
inline types::ExternalNicInfo LineRecord(const std::string& sn, const std::string& nic, const std::string& mode,
                                         int64_t end, double nic95 = 95e6, double contracted = 100e6) {
  types::ExternalNicInfo info;
  info.SN = sn;
  info.BindNIC = nic;
  info.StatNIC = nic;
  info.Mode = mode;
  info.AppBps = nic95 * 0.9;
  info.Bps95 = nic95 * 0.95;
  info.NICBps = nic95 * 0.97;
  info.NICBps95 = nic95;
  info.ExpBps = contracted;
  info.ExpBpsPercent = 100;
  info.AvgLossRate = 0.01;
  info.StartTime = end - 60;
  info.EndTime = end;
  info.TotalTime = 60;
  info.TcpCCA = "cubic";
  info.Extra = R"({"abw_95":1,"nbw_95":2})";
  return info;
}

}  // namespace collector
