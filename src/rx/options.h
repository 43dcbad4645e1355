// The `rx` command's options, with their environment overrides, resolved
// and validated into the lines and figures of one download test. Plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/context.h"
#include "common/logger.h"
#include "netutil/ip_proto.h"
#include "rx/addr_info.h"
#include "rx/contain_handle.h"
#include "rx/overrides.h"
#include "speedtest/mode.h"
#include "units/size.h"

namespace rx {

// How a download test finds its peers.
using speedtest::Mode;

struct Options {
  std::string Source;         // s
  std::string Report;         // report_url
  bool Json = false;
  int64_t Stat = 1;           // seconds, at least 1
  std::string Server;         // url
  int64_t Count = 0;
  bool Verbose = false;
  bool Quiet = false;
  std::string FileServerV2;   // direct_v2: node list file
  speedtest::Mode Mode = speedtest::Mode::kRemoteUrl;
  int64_t Percent = 100;      // 1..100
  netutil::IpProto IpP;
  std::vector<AddrInfo> Binds;
  units::Size Bandwidth;      // per line, bits per second
  std::chrono::nanoseconds Duration{0};  // the whole requested duration
  units::Size SizePerReadByte;           // bs, bits
  double MinDivMax = 1;
  int64_t HipTime = 9;
  common::Logger Log;         // discarding with `quiet`
};

// "rx_server" kRxServer, "cdn_url" kCdnUrl, anything else kRemoteUrl.
Mode ModeOf(const std::string& text);

// Resolves the options in the order that decides which error a user sees
// first. `list` enumerates the host's interfaces for container mode.
base::Result<Options> ReadOptions(const cli::Context& ctx, const InterfaceLister& list = ListInterfaces);

}  // namespace rx
