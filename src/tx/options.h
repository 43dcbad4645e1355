// The `tx` command's options, read and validated, and the lines they name.
// Plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/context.h"
#include "netutil/ip_proto.h"
#include "networkparser/network_record.h"
#include "units/size.h"

namespace tx {

struct Options {
  std::string Source;       // s
  std::string ReportUrl;    // report_url
  bool Verbose = false;
  bool Quiet = false;
  std::string DirectV2;     // direct_v2: node list file
  std::string BindIp;
  std::string BindNic;
  std::string StatNic;
  std::string NetworkV2Json;
  bool Json = false;
  bool UseFileBw = true;
  int64_t Stat = 1;         // seconds, at least 1
  std::string Url;          // dispatch URL
  int64_t Count = 0;
  bool EnableRateUpdate = false;
  double MaxDropRate = 0.05;
  int64_t Mode = 0;         // 0 open loop, 1 feedback
  int64_t Protocol = 0;     // 0 tcp, 1 udp
  int64_t BwPercent = 100;  // 1..100
  netutil::IpProto IpP;
  units::Size Bandwidth;    // bits per second
  std::chrono::nanoseconds Duration{0};
  units::Size BlockSize;    // bs, bits
};

// Reads the options and positional arguments, in the order that decides
// which error a user sees first.
base::Result<Options> ReadOptions(const cli::Context& ctx);

// The lines to test: one line from bind_nic/bind_ip/stat_nic, or every line
// of the network description file.
base::Result<std::vector<networkparser::NicBw>> Lines(const Options& opts);

}  // namespace tx
