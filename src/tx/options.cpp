/*
 * Turns the parsed command line into checked Options, and those Options into the list of lines to
 * test. ReadOptions copies the flags first and validates afterwards, returning at the first
 * failure, so a caller gets either a complete Options or an error. Lines works from that value
 * alone and is the one that loads the network description file, so a bad path shows up there and
 * not while the options are read.
 */
#include "tx/options.h"

#include "base/duration.h"
#include "common/test_limits.h"
#include "speedtest/speed_tester.h"

namespace tx {
namespace {

void ReadFlags(const cli::Context& ctx, Options& o) {
  o.Source = ctx.String("s");
  o.ReportUrl = ctx.String("report_url");
  o.Verbose = ctx.Bool("verbose");
  o.Quiet = ctx.Bool("quiet");
  o.DirectV2 = ctx.String("direct_v2");
  o.BindIp = ctx.String("bind_ip");
  o.Protocol = ctx.Int("protocol");
  o.NetworkV2Json = ctx.String("networkV2Json");
  o.BindNic = ctx.String("bind_nic");
  o.StatNic = ctx.String("stat_nic");
  o.Json = ctx.Bool("json");
  o.UseFileBw = ctx.Bool("useFileBw");
  // Zero and negative values are raised to 1 instead of being refused: -2 becomes 1.
  o.Stat = std::max<int64_t>(ctx.Int("stat"), 1);
  o.Url = ctx.String("url");
  o.Count = ctx.Int("count");
  o.EnableRateUpdate = ctx.Bool("enableRateUpdate");
  o.MaxDropRate = ctx.Float64("maxDropRate");
  o.Mode = ctx.Int("mode");
  o.BwPercent = ctx.Int64("bw_percent");
}

}  // namespace

base::Result<Options> ReadOptions(const cli::Context& ctx) {
  Options o;
  ReadFlags(ctx, o);
  if (o.Mode != 0 && o.Mode != 1) return base::Errorf("not support mode(%ld)", o.Mode);
  auto proto = netutil::StringToIpProto(ctx.String("ipproto"));
  if (!proto.status.ok()) return proto.status;
  o.IpP = proto.proto;
  if (o.BwPercent > 100 || o.BwPercent < 0) return base::Errorf("not support bwpercent(%ld)", o.BwPercent);
  // 0 passes the range check above and stands for the full bandwidth.
  if (o.BwPercent == 0) o.BwPercent = 100;

  const auto& args = ctx.Args();
  // The size is tested first, so that both elements exist when they are read.
  if (args.size() < 2 || args[0].empty() || args[1].empty()) return base::Errorf("must give <bw> and <dur>");
  auto bandwidth = units::ParseSize(args[0]);
  if (!bandwidth.ok()) return base::Errorf("'total_bw' invaild: %s", bandwidth.message().c_str());
  if (base::Status held = common::CheckBandwidth(args[0], *bandwidth); !held.ok()) return held;
  auto duration = base::ParseDuration(args[1]);
  if (!duration.ok()) return base::Errorf("'test_duration' invaild: %s", duration.message().c_str());
  // 0 or less keeps its meaning, lines that stop as soon as they start, so
  // only a positive duration can be too short to measure.
  const std::chrono::nanoseconds least = duration->count() > 0 ? speedtest::kMinTestDuration : *duration;
  if (base::Status held = common::CheckDuration(args[1], *duration, least); !held.ok()) return held;
  auto block = units::ParseSize(ctx.String("bs"));
  if (!block.ok()) return base::Errorf("'size_per_wirte' invaild: %s", block.message().c_str());
  o.Bandwidth = *bandwidth;
  o.Duration = *duration;
  o.BlockSize = *block;
  return o;
}

base::Result<std::vector<networkparser::NicBw>> Lines(const Options& o) {
  // StatNic has no say in this choice; it is used only in the single line built here.
  if (!o.BindNic.empty() || !o.BindIp.empty() || o.NetworkV2Json.empty()) {
    return std::vector<networkparser::NicBw>{{o.BindNic, o.StatNic, o.Bandwidth}};
  }
  networkparser::NetworkRecord record = networkparser::NewNetworkRecord();
  base::Status loaded = record.Init(o.NetworkV2Json);
  if (!loaded.ok()) return loaded;
  std::vector<networkparser::NicBw> lines = record.GetNicBwsForSpeedtest();
  for (auto& line : lines) {
    if (!o.UseFileBw) line.Bw = o.Bandwidth;  // the whole amount on each line
    // Checked after the overwrite above, so the bound applies to the bandwidth that is returned.
    // One line out of range fails the whole list.
    if (base::Status held = common::CheckBandwidth("networkbw of " + line.BindNic, line.Bw); !held.ok()) return held;
  }
  return lines;
}

}  // namespace tx
