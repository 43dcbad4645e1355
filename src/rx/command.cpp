#include "rx/command.h"

#include <chrono>
#include <thread>

#include "rx/options.h"
#include "rx/rx_runner.h"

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

}  // namespace

base::Status Run(const cli::Context& ctx) {
  auto opts = ReadOptions(ctx);
  if (!opts.ok()) return opts.status();
  const auto start = std::chrono::steady_clock::now();
  const std::unique_ptr<Handler> runner = NewRxRunnerImpl(opts->Log, newCtx(*opts, start), ctx.Out());
  std::thread task([&runner] { runner->Run(); });
  std::this_thread::sleep_until(start + opts->Duration);
  task.join();
  return {};
}

}  // namespace rx
