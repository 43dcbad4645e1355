// RxCtx: everything one download test needs to know, filled by the `rx`
// command and shared by the download runner and what it starts. A value
// apart from the stop signal, which every copy shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/stop_signal.h"
#include "netutil/ip_proto.h"
#include "rx/addr_info.h"
#include "rx/options.h"
#include "speedtest/speed_tester.h"
#include "units/size.h"

namespace rx {

struct RxCtx {
  // The end of the test window: Duration after the context was made.
  std::chrono::steady_clock::time_point Deadline;
  // Closed once at the deadline; ends the testers, progress and watchers.
  std::shared_ptr<base::StopSignal> stopCh = std::make_shared<base::StopSignal>();
  std::string Source;
  std::string Report;  // the report endpoint
  std::vector<AddrInfo> Binds;
  units::Size Bandwidth;  // per line, bits per second
  int64_t Percent = 100;  // share of Bandwidth requested, 1 to 100
  units::Size SizePerReadByte;  // the read block, in bits despite the name
  int64_t Count = 0;            // the user's connections per line; 0: computed
  std::chrono::nanoseconds Duration{0};  // the test window
  speedtest::WaveCtx WaveCtx;
  int64_t StatInterval = 1;  // progress period, seconds
  speedtest::Mode Mode = speedtest::Mode::kRemoteUrl;
  netutil::IpProto IpP;
  std::string Server;        // the URL source of the URL modes
  std::string FileServerV2;  // node list file
  bool JsonFormat = false;
  bool Quiet = false;

  // Compact JSON of every field but the deadline and the stop signal, keys
  // "source", "report", "bindinfos", "bw", "percent", "bs", "count", "dur"
  // (nanoseconds), "wave", "stat", "mode", "ip_proro", "server", "file_v2",
  // "jsonFormat", "quiet"; empty when a figure is not finite.
  std::string String() const;
};

}  // namespace rx
