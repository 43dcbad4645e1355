#include "tx/command.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/stop_signal.h"
#include "common/logger.h"
#include "common/unconfigured.h"
#include "result/mutil_result.h"
#include "result/report.h"
#include "settings/settings.h"
#include "tx/options.h"
#include "tx/tx_runner.h"
#include "vantro/sn.h"
#include "vantro/tcp_congestion.h"

namespace tx {
namespace {

// The moment every line stops, shared by the workers. Cancelling it
// releases whoever still waits.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds after) : at_(std::chrono::steady_clock::now() + after) {}

  void Wait() const { cancelled_.WaitUntil(at_); }
  void Cancel() { cancelled_.Close(); }

 private:
  const std::chrono::steady_clock::time_point at_;
  base::StopSignal cancelled_;
};

// What the workers share.
struct TxRun {
  TxRun(const Options& o, const common::Logger& l, const Deadline& d, std::ostream& os)
      : opts(o), logger(l), deadline(d), out(os), results(l) {}

  const Options& opts;
  const common::Logger& logger;
  const Deadline& deadline;
  std::ostream& out;
  result::MutilResult results;
  std::mutex recordsMu;
  std::vector<types::ExternalNicInfo> records;  // guarded by recordsMu, in the order lines finish
};

TxCtxImpl lineCtx(const Options& o, const networkparser::NicBw& line) {
  TxCtxImpl ctx;
  ctx.StatNic = line.StatNic;
  ctx.BindNic = line.BindNic;
  ctx.BindIp = o.BindIp;
  ctx.Bandwidth = line.Bw;
  ctx.Percent = o.BwPercent;
  ctx.SizePerReadByte = o.BlockSize;
  ctx.Count = o.Count;
  ctx.Duration = o.Duration;
  ctx.StatInterval = o.Stat;
  ctx.Protocol = o.Protocol;
  ctx.IpP = o.IpP;
  ctx.Mode = o.Mode;
  ctx.EnableUpdateRate = o.EnableRateUpdate;
  ctx.MaxDropRate = o.MaxDropRate;
  ctx.Quiet = o.Quiet;
  ctx.FileServerV2 = o.DirectV2;
  ctx.UrlServer = o.Url;
  return ctx;
}

// The endpoints the run will use: the dispatch service, unless a node list
// file stands in for it, and the collector.
std::vector<common::Endpoint> endpoints(const Options& o) {
  std::vector<common::Endpoint> used;
  if (o.DirectV2.empty()) {
    used.push_back({"dispatch service", "node_detect_host", settings::Current().node_detect_host, "--direct_v2 FILE"});
  }
  used.push_back({"report collector", "report_url", o.ReportUrl, "--report_url URL"});
  return used;
}

// One line, from building its runner to its report record.
void runLine(TxRun& run, const networkparser::NicBw& line) {
  NewTxRunner built =
      NewTxRunnerImpl(run.logger, lineCtx(run.opts, line), std::make_shared<base::StopSignal>(), run.out);
  if (!built.status.ok()) {
    run.logger.Errorw(built.status.message());
    run.results.Add(built.rlt);
    return;
  }
  result::LineReport report{.mode = "tx",
                            .from = run.opts.Source,
                            .ipProto = run.opts.IpP.str(),
                            .bindNic = line.BindNic,
                            .bindIp = run.opts.BindIp,
                            .expBps = line.Bw.bits(),
                            .expPercent = run.opts.BwPercent,
                            .start = base::UnixNow(),
                            .end = 0};
  built.runner->RunTx();
  run.deadline.Wait();
  report.end = base::UnixNow();
  auto [rlt, collected] = built.runner->GetRlt();
  if (!collected.ok()) run.logger.Errorw(collected.message());
  run.results.Add(rlt);
  types::ExternalNicInfo record =
      result::NewReportRecord(rlt, report, vantro::GetSN(), vantro::GetTcpCongestionControlAlgo());
  std::lock_guard<std::mutex> lock(run.recordsMu);
  run.records.push_back(std::move(record));
}

}  // namespace

base::Status Run(const cli::Context& ctx) {
  auto opts = ReadOptions(ctx);
  if (!opts.ok()) return opts.status();
  auto logger = common::NewCommandLogger(opts->Quiet, opts->Verbose);
  if (!logger.ok()) return logger.status();
  Deadline deadline(opts->Duration);
  auto lines = Lines(*opts);
  if (!lines.ok()) {
    deadline.Cancel();
    return lines.status();
  }

  common::WarnUnconfigured(*logger, endpoints(*opts), settings::FilePath());
  TxRun run(*opts, *logger, deadline, ctx.Out());
  std::vector<std::thread> workers;
  for (const networkparser::NicBw& line : *lines) workers.emplace_back([&run, line] { runLine(run, line); });
  for (std::thread& worker : workers) worker.join();

  run.results.Print(opts->Json, "tx", ctx.Out());
  result::PostReport(*logger, "tx", opts->ReportUrl, run.records);
  deadline.Cancel();
  return {};
}

}  // namespace tx
