// TxCtxImpl: everything one line's upload test needs to know, filled by the
// `tx` command and read by the upload runner. A plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "netutil/ip_proto.h"
#include "speedtest/speed_tester.h"
#include "units/size.h"

namespace tx {

struct TxCtxImpl {
  std::string StatNic;          // whose kernel counters are read
  std::string BindNic;          // the device the connections are bound to
  std::string BindIp;           // the address the connections are bound to
  units::Size Bandwidth;        // bits per second
  int64_t Percent = 100;        // share of Bandwidth to use, 1 to 100
  units::Size SizePerReadByte;  // block of each write, in bits, despite the name
  int64_t Count = 0;            // connections asked for; 0: computed
  std::chrono::nanoseconds Duration{0};
  speedtest::WaveCtx WaveCtx;  // off for uploads
  int64_t StatInterval = 1;    // progress interval, seconds
  int64_t Protocol = 0;        // 0 TCP, 1 UDP
  netutil::IpProto IpP;
  int64_t Mode = 0;  // 0 open loop, 1 closed loop
  bool EnableUpdateRate = false;
  double MaxDropRate = 0;
  bool Quiet = false;
  std::string FileServerV2;  // node list file; empty: ask the dispatch service
  std::string UrlServer;     // dispatch service address

  // Compact JSON, keys "stat_nic", "bind_nic", "bind_ip", "bw", "percent",
  // "bs", "count", "dur" (nanoseconds), "wave", "stat", "protocol",
  // "ip_proro", "mode", "enable_update_rate", "max_drop_rate", "quiet",
  // "file_v2", "url"; empty when a figure is not finite.
  std::string String() const;
};

}  // namespace tx
