/*
 * Drives a download test from the first planning attempt to the posted report. RunRx starts a
 * polling thread that repeats attempts until one succeeds, and itself waits for the deadline or an
 * early stop; it then closes the stop signal, joins the polling and progress threads and builds
 * the results. An attempt that gets through planning hands its testers, NIC sampler and progress
 * thread to the members guarded by mu_, then blocks while the testers run on the same stop signal.
 */
#include "rx/rx_runner.h"

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "common/count.h"
#include "dispatchcli/job_id.h"
#include "nicstater/nic_stater.h"
#include "protocols/http/http_protocol.h"
#include "protocols/tcpsafe/tcp_safe_protocol.h"
#include "result/report.h"
#include "rx/engine.h"
#include "rx/plan.h"
#include "rx/velometer.h"
#include "speedstat/line_rates.h"
#include "speedstat/speed_statistics.h"
#include "types/json_text.h"
#include "vantro/sn.h"
#include "vantro/tcp_congestion.h"

namespace rx {
namespace {

using Testers = std::vector<std::shared_ptr<speedtest::SpeedTester>>;

constexpr auto kRetryPeriod = std::chrono::seconds(3);

// The message is the label alone.
RxOutcome fail(const result::LineCode& code, base::Status err) {
  result::Result r;
  r.SetCode(code);
  return {{std::move(r)}, std::move(err)};
}

// The message "<label>,<error>".
RxOutcome failWith(const result::LineCode& code, const base::Status& err) {
  return {{result::Failed(code, err)}, err};
}

// The connection-count kind of each mode.
const char* countKind(Mode mode) {
  if (mode == Mode::kRxServer) return "rx";
  return mode == Mode::kCdnUrl ? "cdn_url" : "rx_url";
}

// No connection attempt of the run lasts past `deadline`.
std::shared_ptr<speedtest::Protocol> transport(Mode mode, const common::Logger& logger, base::Deadline deadline) {
  if (mode == Mode::kRxServer) return tcpsafe::NewProtocol(logger, deadline);
  return std::make_shared<http::HTTPProtocol>(deadline);
}

std::string specText(const speedtest::Spec& spec) {
  const nlohmann::ordered_json j = {
      {"stat_nic", spec.StatNic},       {"bind_nic", spec.BindNic},
      {"rx_bw", spec.RXBandwidth.bits()}, {"rx_wave", spec.RxWCtx},
      {"tx_bw", spec.TXBandwidth.bits()}, {"dur", spec.TestDuration.count()},
      {"bs_write", spec.SizePerWriteByte.bits()}, {"bs_read", spec.SizePerReadByte.bits()},
      {"conns", spec.Conns.size()},
  };
  const base::Result<std::string> text = types::Marshal(j);
  return text.ok() ? *text : "";
}

// Starting from array() makes an empty list log as [] rather than null.
nlohmann::ordered_json resultsJson(const std::vector<result::Result>& rlts) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const result::Result& r : rlts) j.push_back({{"Code", r.Code}, {"Message", r.Message}});
  return j;
}

class rxRunnerImpl : public Handler {
 public:
  rxRunnerImpl(common::Logger logger, RxCtx ctx, std::ostream& out, WatchPeriods periods)
      : logger_(std::move(logger)), ctx_(std::move(ctx)), out_(out), periods_(periods) {}

  // Closing the signal comes first, since the joins wait for work that ends on it. Polling is
  // joined before progress because a running attempt may still be about to start the progress
  // thread. The joinable checks cover a runner that never ran and one whose RunRx has already
  // joined.
  ~rxRunnerImpl() override {
    ctx_.stopCh->Close();
    if (polling_.joinable()) polling_.join();
    joinProgress();
  }

  RxOutcome DoSpeedTestRx() override {
    // Shared ownership, because the progress thread may still be reading the signal after this
    // call has returned.
    const auto done = std::make_shared<base::StopSignal>();
    RxOutcome out = attempt(done);
    done->Close();  // ends the attempt's progress task
    return out;
  }

  RxOutcome GetRxResult() override;

  void Run() override {
    const int64_t start = base::UnixNow();
    const RxOutcome got = RunRx();
    const int64_t end = base::UnixNow();
    if (!got.status.ok()) {
      logger_.Errorw("GetRxResult failed", {{"error", got.status.message()}});
      return;
    }
    std::vector<types::ExternalNicInfo> records;
    for (const result::Result& r : got.rlts) {
      // A failed print is only logged, so the line still gets its report record.
      const base::Status printed = r.Print(ctx_.JsonFormat, "rx", out_);
      if (!printed.ok()) logger_.Errorw("print result failed", {{"error", printed.message()}});
      const result::LineReport line{.mode = "rx",
                                    .from = ctx_.Source,
                                    .ipProto = ctx_.IpP.str(),
                                    .bindNic = r.Nic,
                                    .bindIp = "",
                                    .expBps = ctx_.Bandwidth.bits(),
                                    .expPercent = ctx_.Percent,
                                    .start = start,
                                    .end = end};
      records.push_back(result::NewReportRecord(r, line, vantro::GetSN(), vantro::GetTcpCongestionControlAlgo()));
    }
    out_ << std::flush;
    result::PostReport(logger_, "rx", ctx_.Report, records);
  }

  RxOutcome RunRx() override {
    polling_ = std::thread([this] { poll(); });
    // Waits out the whole window even if the attempt ends sooner. When the wait times out, the
    // Close below is what tells the testers to stop.
    ctx_.stopCh->WaitUntil(ctx_.Deadline);
    ctx_.stopCh->Close();
    // The attempt that runs returns once its testers have stopped, and the
    // progress task appends the rate records the results are made of: the
    // results are final only after both.
    polling_.join();
    joinProgress();
    return GetRxResult();
  }

 private:
  RxOutcome attempt(const std::shared_ptr<base::StopSignal>& done);
  // Attempts until one succeeds or the deadline passes.
  void poll();
  void statAndPrint(const Testers& lines, const base::StopSignal& done, int64_t interval);
  void joinProgress();

  const common::Logger logger_;
  // Attempts write Binds and StatInterval from the polling thread without a lock; until that
  // thread is joined, RunRx reads only stopCh and Deadline.
  RxCtx ctx_;
  std::ostream& out_;
  const WatchPeriods periods_;
  std::thread polling_;

  std::mutex mu_;  // guards the members below
  // The testers of the attempt that runs, in creation order; a failed
  // attempt's testers never ran and are dropped with it.
  Testers speedTestS_;
  std::unique_ptr<nicstater::NicStater> nics_;  // the run's NIC sampler
  std::thread progress_;  // of the attempt that runs
};

void rxRunnerImpl::poll() {
  while (true) {
    const RxOutcome got = DoSpeedTestRx();
    if (got.status.ok()) return;
    logger_.Errorw("do speedTestRx failed", {{"error", got.status.message()}, {"msg", resultsJson(got.rlts)}});
    // The pause counts from the end of the failed attempt and is cut at the deadline: a failure 1
    // s before it waits 1 s, not 3.
    const auto next = std::min(std::chrono::steady_clock::now() + kRetryPeriod, ctx_.Deadline);
    // The second test matters when the wait was cut at the deadline: it times out without a stop,
    // and another attempt would otherwise start with no time left.
    if (ctx_.stopCh->WaitUntil(next) || std::chrono::steady_clock::now() >= ctx_.Deadline) return;
  }
}

RxOutcome rxRunnerImpl::attempt(const std::shared_ptr<base::StopSignal>& done) {
  logger_.Infow(ctx_.String());
  if (ctx_.IpP.str() == "ipv6") return fail(result::kRxNotSupportIpv6, base::Errorf("not support ipv6 rx"));
  for (AddrInfo& line : ctx_.Binds) {
    if (!line.StatNic.empty()) continue;
    logger_.Warnw("forget to set stat_nic, use bind_nic");
    line.StatNic = line.Nic;
  }
  speedtest::Spec tmpl;
  // Multiplying first keeps the percentage from being lost in integer division: 100000000 * 50 /
  // 100 is 50000000, while 50 / 100 alone would be 0.
  tmpl.RXBandwidth = units::Size(ctx_.Bandwidth.bits() * ctx_.Percent / 100);
  tmpl.RxWCtx = ctx_.WaveCtx;
  tmpl.TestDuration = ctx_.Duration;
  tmpl.SizePerWriteByte = ctx_.SizePerReadByte;
  tmpl.SizePerReadByte = ctx_.SizePerReadByte;
  tmpl.Deadline = ctx_.Deadline;

  const common::CountResult counted = common::CalCount(ctx_.Count, ctx_.Bandwidth.bits(), countKind(ctx_.Mode));
  if (!counted.status.ok()) {
    logger_.Errorw(counted.status.message());
    return failWith(result::kPullNodeFail, counted.status);
  }
  const int64_t n = counted.count;
  logger_.Infof("count(%ld) after cal : %ld", ctx_.Count, n);

  // Starts as an error that every branch of the switch overwrites. Every branch also returns on
  // failure, so the tester loop reads plans that hold a value.
  base::Result<Specs> plans = base::Errorf("no plan");
  switch (ctx_.Mode) {
    case Mode::kRxServer:
      plans = ctx_.FileServerV2.empty() ? GetSpecsByDispatch(ctx_.Binds, tmpl, n, logger_, ctx_.Deadline)
                                        : GetSpecsByFile(ctx_.Binds, tmpl, logger_, n, ctx_.FileServerV2, ctx_.Deadline);
      if (!plans.ok()) return failWith(result::kPullNodeFail, plans.status());
      break;
    case Mode::kCdnUrl:
      plans = GetSpecsByUrl(ctx_.Binds, tmpl, n, ctx_.Server, logger_, true, ctx_.Deadline);
      if (!plans.ok()) return failWith(result::kRxGetNoUrl, plans.status());
      break;
    default:
      plans = GetSpecsByUrl(ctx_.Binds, tmpl, n, ctx_.Server, logger_, false, ctx_.Deadline);
      // Unlike the CDN case, the Result carries the label alone; the cause travels in the status,
      // which poll logs.
      if (!plans.ok()) return fail(result::kRxGetNoUrl, plans.status());
  }

  // Until the attempt is sure to run, its testers are its own: on a failure
  // they are stopped and dropped here, never run nor reported.
  Testers lines;
  const std::shared_ptr<speedtest::Protocol> proto = transport(ctx_.Mode, logger_, ctx_.Deadline);
  for (const speedtest::Spec& plan : *plans) {
    auto tester = speedtest::NewSpeedTester(ctx_.stopCh, proto, nullptr, static_cast<int>(n) + speedtest::kExtraConns, logger_,
                                            ctx_.Mode, plan);
    if (!tester.ok()) {
      return failWith(result::kCreateClientFail,
                      base::Errorf("create speedtest failed: %s", tester.message().c_str()));
    }
    lines.push_back(std::move(*tester));
  }
  logger_.Infow("stclient spec (" + specText(tmpl) + ")");
  auto nics = nicstater::NewNicStater();
  if (!nics.ok()) return failWith(result::kGetNicFlowFail, nics.status());

  // A zero period would leave the tick where it is, and the progress loop would spin until the
  // stop.
  if (ctx_.StatInterval <= 0) ctx_.StatInterval = 1;
  {
    // Testers, sampler and thread are published together, so GetRxResult finds the sampler that
    // belongs to the testers. No failure return follows this block.
    std::lock_guard<std::mutex> lock(mu_);
    speedTestS_ = lines;
    nics_ = std::move(*nics);
    // The task gets its own copies of the tester pointers and the interval, so it needs no lock
    // and keeps the testers alive while it measures them.
    progress_ = std::thread(
        [this, lines, done, interval = ctx_.StatInterval] { statAndPrint(lines, *done, interval); });
  }

  logger_.Infow("rx speed engine to work...");
  if (ctx_.Mode == Mode::kRxServer) {
    const std::shared_ptr<SpeedEngine> engine = NewRXSpeedEngine(lines, logger_);
    const std::shared_ptr<ConnManager> manager =
        NewConnManger(engine, periods_.connManager, logger_, periods_.clientFailedThreshold, ctx_.Deadline);
    // Subscribed before Run, so the manager is already listening when the velometer publishes its
    // first request.
    engine->Subscribe(kConnManagerTopic, "", [manager](const std::any& data) { manager->Handler(data); });
    engine->Run({manager, NewVelometer(engine, periods_.velometer, logger_)});
  } else {
    speedtest::SpeedTester::SpeedTestAll(lines);
  }
  // The default status is ok, which ends poll; the results themselves are collected later by
  // GetRxResult.
  return {};
}

void rxRunnerImpl::statAndPrint(const Testers& lines, const base::StopSignal& done, int64_t interval) {
  const std::chrono::seconds period(interval);
  std::vector<std::unique_ptr<speedstat::SpeedStatistics>> statistics;
  for (size_t i = 0; i < lines.size(); ++i) statistics.push_back(speedstat::NewSpeedStatistics(2 * period, period));
  // Each tick is derived from the previous one, not from the current time, so time spent printing
  // does not add up: with a 2 s interval the ticks stay at 2, 4 and 6 s.
  auto tick = std::chrono::steady_clock::now() + period;
  // The stop signal ends the wait at once, but `done` is looked at only after a tick, so it can
  // take up to one interval to be noticed.
  while (!ctx_.stopCh->WaitUntil(tick) && !done.IsClosed()) {
    tick += period;
    std::string block;
    // Runs in quiet mode too, because RateInterval also adds the rate records that the results
    // need; only the output is skipped.
    for (size_t i = 0; i < lines.size(); ++i) {
      block += speedstat::RateInterval(*lines[i], *statistics[i], speedstat::Direction::kRecv,
                                       static_cast<double>(interval), ctx_.Quiet);
    }
    if (!ctx_.Quiet) out_ << block << std::flush;
  }
}

RxOutcome rxRunnerImpl::GetRxResult() {
  RxOutcome out;
  double recvBitps = 0;
  int64_t recvByte = 0;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& tester : speedTestS_) {
    result::Result r;
    r.SetNic(tester->GetNic());
    // A line with no measured interval keeps its rates at zero.
    (void)r.GetSpeedtestResult(*tester, "RX");
    // Without a sampler (no attempt got that far) the NIC figures stay zero.
    if (nics_ != nullptr) {
      nics_->Stat();
      r.GetNicResult(*nics_);
    }
    r.GetSpreadResult(*tester);
    recvBitps += r.RecvBitps;
    recvByte += r.SumRecvByte;
    out.rlts.push_back(std::move(r));
  }
  if (!ctx_.Quiet) {
    // Bits per second become megabits: lines at 2000000 and 1000000 print 3.00Mb/s. With no
    // testers the totals print as zeros.
    out_ << base::Sprintf("----TOTAL----Recv: bps=%.2fMb/s io=%.2fMiB\n", recvBitps / 1000000,
                          static_cast<double>(recvByte) / 1000000)
         << std::flush;
  }
  return out;
}

void rxRunnerImpl::joinProgress() {
  std::thread task;
  {
    // The thread is moved out under the lock and joined outside it, so mu_ is not held while the
    // task finishes. The swap leaves progress_ empty, which lets the destructor call this again
    // after RunRx.
    std::lock_guard<std::mutex> lock(mu_);
    task.swap(progress_);
  }
  if (task.joinable()) task.join();
}

}  // namespace

std::unique_ptr<Handler> NewRxRunnerImpl(const common::Logger& logger, RxCtx ctx, std::ostream& out,
                                         WatchPeriods periods) {
  return std::make_unique<rxRunnerImpl>(logger.With({{"runID", dispatchcli::NewJobID()}}), std::move(ctx), out,
                                        periods);
}

}  // namespace rx
