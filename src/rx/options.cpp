#include "rx/options.h"

#include <cmath>

#include "base/duration.h"
#include "base/host_paths.h"
#include "common/test_limits.h"
#include "networkparser/network_record.h"
#include "speedtest/speed_tester.h"

namespace rx {
namespace {

constexpr std::chrono::seconds kResultTime{1};

// What the lines step works out: the lines, and the file's bandwidth when
// it applies.
struct LineSource {
  std::vector<AddrInfo> lines;
  bool from_file = false;
  units::Size file_bw;
};

// The network description file to read, if any. The built-in default is a
// fixed host path; a path the user wrote is taken as written.
std::string NetworkFilePath(const cli::Context& ctx, bool use_file_bw) {
  const std::string path = ctx.String("networkV2Json");
  if (!path.empty()) return ctx.IsSet("networkV2Json") ? path : base::HostPath(path);
  return use_file_bw ? base::HostPath(kNetworkFile) : "";
}

// Whole megabits per second in bits; a value beyond the int64 range
// saturates, for the bounds check to refuse.
units::Size WholeMegabits(double megabits) {
  const double whole = std::trunc(megabits);
  return whole < 0 ? units::Size(-units::AsSize(-whole).bits()) : units::AsSize(whole);
}

base::Result<LineSource> WorkOutLines(const cli::Context& ctx, bool use_file_bw) {
  const std::string bind_ip = getString(ctx, "bind_ip", "ST_BIND_IP");
  const std::string path = NetworkFilePath(ctx, use_file_bw);
  LineSource src;
  if (!bind_ip.empty() || path.empty()) {
    src.lines.push_back({getString(ctx, "bind_nic", "ST_BIND_NIC"), bind_ip,
                         getString(ctx, "stat_nic", "ST_STAT_NIC")});
    return src;
  }
  networkparser::NetworkRecord record = networkparser::NewNetworkRecord();
  base::Status loaded = record.Init(path);
  if (!loaded.ok()) return loaded;
  for (const std::string& nic : record.GetNics(ctx.Out())) src.lines.push_back({nic, "", nic});
  src.from_file = true;
  // Whole megabits per second: the fraction is dropped before scaling.
  if (use_file_bw) src.file_bw = WholeMegabits(record.HostConfig.NetworkBw);
  return src;
}

// Splits `total` over the lines; a file that lists no NIC has nothing to share it with.
base::Result<units::Size> Share(units::Size total, size_t lines) {
  if (lines == 0) return base::Errorf("no line to share the bandwidth with: the network description file lists no NIC");
  return units::Size(total.bits() / static_cast<int64_t>(lines));
}

void ReadFlags(const cli::Context& ctx, Options& o) {
  o.Source = ctx.String("s");
  o.Report = ctx.String("report_url");
  o.Json = ctx.Bool("json");
  o.Stat = std::max<int64_t>(ctx.Int("stat"), 1);
  o.Server = ctx.String("url");
  o.Count = ctx.Int("count");
  o.Verbose = ctx.Bool("verbose");
  o.Quiet = ctx.Bool("quiet");
  o.HipTime = ctx.Int("hiptime");
}

}  // namespace

Mode ModeOf(const std::string& text) {
  if (text == "rx_server") return Mode::kRxServer;
  if (text == "cdn_url") return Mode::kCdnUrl;
  return Mode::kRemoteUrl;
}

base::Result<Options> ReadOptions(const cli::Context& ctx, const InterfaceLister& list) {
  Options o;
  ReadFlags(ctx, o);
  const std::string total_bw = getString(ctx, "total_bw", "ST_TOTAL_BW");
  o.FileServerV2 = getString(ctx, "direct_v2", "ST_DIRECT_V2");
  o.Mode = ModeOf(getString(ctx, "mode", "ST_MODE"));

  auto percent = getInt64(ctx, "bw_percent", "ST_BW_PERCENT");
  if (!percent.ok()) return percent.status();
  // Compared as unsigned, so a negative percentage is out of range too.
  if (static_cast<uint64_t>(*percent) > 100) return base::Errorf("not support bw_percent(%ld)", *percent);
  o.Percent = *percent == 0 ? 100 : *percent;

  auto proto = netutil::StringToIpProto(ctx.String("ipproto"));
  if (!proto.status.ok()) return proto.status;
  o.IpP = proto.proto;

  const bool use_file_bw = getBool(ctx, "use_network_file_bw", "ST_USE_NETWORK_FILE_BW");
  auto source = WorkOutLines(ctx, use_file_bw);
  if (!source.ok()) return source.status();

  auto logger = common::NewCommandLogger(o.Quiet, o.Verbose);
  if (!logger.ok()) return logger.status();
  o.Log = *logger;

  const std::string line_bw = getString(ctx, "line_bw", "ST_LINE_BANDWIDTH");
  const std::string duration = getString(ctx, "duration", "ST_DURATION");
  if (total_bw.empty() && line_bw.empty() && !use_file_bw) return base::Errorf("must give <bw>");
  if (duration.empty()) return base::Errorf("must give <dur>");

  if (!line_bw.empty()) {
    auto parsed = units::ParseSize(line_bw);
    if (!parsed.ok()) return base::Errorf("'total_bw' invaild: %s", parsed.message().c_str());
    if (base::Status held = common::CheckBandwidth(line_bw, *parsed); !held.ok()) return held;
    o.Bandwidth = *parsed;
  }
  auto dur = base::ParseDuration(duration);
  if (!dur.ok()) return base::Errorf("'test_duration' invaild: %s", dur.message().c_str());
  // The test window is the duration less the second kept for the results.
  if (base::Status held = common::CheckDuration(duration, *dur, speedtest::kMinTestDuration + kResultTime);
      !held.ok()) {
    return held;
  }
  o.Duration = *dur;
  auto block = units::ParseSize(ctx.String("bs"));
  if (!block.ok()) return base::Errorf("'size_per_wirte' invaild: %s", block.message().c_str());
  o.SizePerReadByte = *block;

  if (auto total = units::ParseSize(total_bw); !total_bw.empty() && total.ok()) {
    if (base::Status held = common::CheckBandwidth(total_bw, *total); !held.ok()) return held;
    auto share = Share(*total, source->lines.size());
    if (!share.ok()) return share.status();
    o.Bandwidth = *share;
  }
  if (source->from_file && use_file_bw) {
    if (base::Status held = common::CheckBandwidth("networkbw", source->file_bw); !held.ok()) return held;
    auto share = Share(source->file_bw, source->lines.size());
    if (!share.ok()) return share.status();
    o.Bandwidth = *share;
  }

  Narrowed narrowed = ContainHandle(source->lines, o.Bandwidth, list);
  o.Binds = std::move(narrowed.Lines);
  o.Bandwidth = narrowed.Bandwidth;

  auto ratio = getFloat64(ctx, "min_div_max", "ST_MINDIVMAX");
  if (!ratio.ok()) return ratio.status();
  o.MinDivMax = *ratio;
  return o;
}

}  // namespace rx
