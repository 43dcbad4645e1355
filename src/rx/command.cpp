#include "rx/command.h"

#include <chrono>
#include <thread>
#include <vector>

#include "common/unconfigured.h"
#include "rx/options.h"
#include "rx/rx_runner.h"
#include "settings/settings.h"

namespace rx {
namespace {

// The runner's window ends this long before the command returns: its time
// to collect, print and report.
constexpr auto kCollectTime = std::chrono::seconds(1);

RxCtx newCtx(const Options& o, std::chrono::steady_clock::time_point start) {
  RxCtx ctx;
  ctx.Deadline = start + o.Duration - kCollectTime;
  ctx.Source = o.Source;
  ctx.Report = o.Report;
  ctx.Binds = o.Binds;
  ctx.Bandwidth = o.Bandwidth;
  ctx.Percent = o.Percent;
  ctx.SizePerReadByte = o.SizePerReadByte;
  ctx.Count = o.Count;
  ctx.Duration = o.Duration - kCollectTime;
  ctx.WaveCtx = {.Enable = true, .MinDivMax = o.MinDivMax, .Hiptime = o.HipTime};
  ctx.StatInterval = o.Stat;
  ctx.Mode = o.Mode;
  ctx.IpP = o.IpP;
  ctx.Server = o.Server;
  ctx.FileServerV2 = o.FileServerV2;
  ctx.JsonFormat = o.Json;
  ctx.Quiet = o.Quiet;
  return ctx;
}

// The endpoints the run will use: the dispatch service when server nodes
// come from it rather than from a node list file, and the collector.
std::vector<common::Endpoint> endpoints(const Options& o) {
  std::vector<common::Endpoint> used;
  if (o.Mode == Mode::kRxServer && o.FileServerV2.empty()) {
    used.push_back({"dispatch service", "dispatch_root", settings::Current().dispatch_root, "--direct_v2 FILE"});
  }
  used.push_back({"report collector", "report_url", o.Report, "--report_url URL"});
  return used;
}

}  // namespace

base::Status Run(const cli::Context& ctx) {
  auto opts = ReadOptions(ctx);
  if (!opts.ok()) return opts.status();
  common::WarnUnconfigured(opts->Log, endpoints(*opts), settings::FilePath());
  const auto start = std::chrono::steady_clock::now();
  const std::unique_ptr<Handler> runner = NewRxRunnerImpl(opts->Log, newCtx(*opts, start), ctx.Out());
  std::thread task([&runner] { runner->Run(); });
  std::this_thread::sleep_until(start + opts->Duration);
  task.join();
  return {};
}

}  // namespace rx
