#include "tx/command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/stop_signal.h"
#include "evloop/loop.h"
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

// What the lines share.
struct TxRun {
  TxRun(const Options& o, const common::Logger& l, evloop::Loop& c, std::ostream& os)
      : opts(o), logger(l), control(c), out(os), results(l) {}

  const Options& opts;
  const common::Logger& logger;
  evloop::Loop& control;  // the progress, loss probing and phases of every line
  std::ostream& out;
  result::MutilResult results;
  std::vector<types::ExternalNicInfo> records;  // in the order lines finish
};

// A line whose test runs.
struct StartedLine {
  std::unique_ptr<txRunnerImpl> runner;
  result::LineReport report;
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

// Builds and starts one line's test; none when the line failed, whose
// result is then added.
std::optional<StartedLine> startLine(TxRun& run, const networkparser::NicBw& line) {
  NewTxRunner built = NewTxRunnerImpl(run.logger, lineCtx(run.opts, line), std::make_shared<base::StopSignal>(),
                                      run.control, run.out);
  if (!built.status.ok()) {
    run.logger.Errorw(built.status.message());
    run.results.Add(built.rlt);
    return std::nullopt;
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
  return StartedLine{std::move(built.runner), report};
}

// When a started line ends: at the deadline, or when its phases end if later.
std::chrono::steady_clock::time_point endOf(const StartedLine& line, std::chrono::steady_clock::time_point deadline) {
  return std::max(deadline, line.runner->PhasesEnd());
}

// The lines as their builders start them, handed to the thread that ends
// each at its end. A build that is slow holds back no other line's end.
class Flight {
 public:
  explicit Flight(size_t builders) : building_(builders) {}

  // A builder is done, with its started line or none.
  void Built(std::optional<StartedLine> line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (line) lines_.push_back(std::move(*line));
    --building_;
    ++changes_;
    changed_.notify_one();
  }

  // The line that ends next, once its end has come; none when every
  // builder is done and every line taken.
  std::optional<StartedLine> NextDue(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const uint64_t seen = changes_;
      const auto changed = [&] { return changes_ != seen; };
      if (lines_.empty()) {
        if (building_ == 0) return std::nullopt;
        changed_.wait(lock, changed);
        continue;
      }
      const auto first = std::ranges::min_element(lines_, {}, [&](const StartedLine& l) { return endOf(l, deadline); });
      if (changed_.wait_until(lock, endOf(*first, deadline), changed)) continue;
      StartedLine due = std::move(*first);
      lines_.erase(first);
      return due;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t building_;
  uint64_t changes_ = 0;
  std::vector<StartedLine> lines_;
};

// Collects a line's result and report record, and ends its test.
void finishLine(TxRun& run, StartedLine line) {
  line.report.end = base::UnixNow();
  auto [rlt, collected] = line.runner->GetRlt();
  if (!collected.ok()) run.logger.Errorw(collected.message());
  run.results.Add(rlt);
  run.records.push_back(
      result::NewReportRecord(rlt, line.report, vantro::GetSN(), vantro::GetTcpCongestionControlAlgo()));
}

// The lines are built side by side, since building waits on the network,
// and each starts as soon as it is built. A builder's thread ends once no
// line is left to build: a running line costs the loops alone. This thread
// ends each line in turn.
void runLines(TxRun& run, const std::vector<networkparser::NicBw>& lines,
              std::chrono::steady_clock::time_point deadline) {
  Flight flight(lines.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> builders;
  for (size_t k = 0; k < std::min(lines.size(), MostBuilders()); ++k) {
    builders.emplace_back([&] {
      for (size_t i; (i = next++) < lines.size();) flight.Built(startLine(run, lines[i]));
    });
  }
  while (std::optional<StartedLine> due = flight.NextDue(deadline)) finishLine(run, std::move(*due));
  for (std::thread& builder : builders) builder.join();
}

}  // namespace

size_t MostBuilders() { return std::max(1u, std::thread::hardware_concurrency()) + 6; }

base::Status Run(const cli::Context& ctx) {
  auto opts = ReadOptions(ctx);
  if (!opts.ok()) return opts.status();
  auto logger = common::NewCommandLogger(opts->Quiet, opts->Verbose);
  if (!logger.ok()) return logger.status();
  const auto deadline = std::chrono::steady_clock::now() + opts->Duration;
  auto lines = Lines(*opts);
  if (!lines.ok()) return lines.status();

  common::WarnUnconfigured(*logger, endpoints(*opts), settings::FilePath());
  evloop::Loop control;
  if (base::Status started = control.Start(); !started.ok()) return started;
  TxRun run(*opts, *logger, control, ctx.Out());
  runLines(run, *lines, deadline);
  control.Stop();

  run.results.Print(opts->Json, "tx", ctx.Out());
  result::PostReport(*logger, "tx", opts->ReportUrl, run.records);
  return {};
}

}  // namespace tx
