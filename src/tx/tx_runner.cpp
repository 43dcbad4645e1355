/*
 * Builds one line's upload test step by step, then starts it and collects its result; a step that
 * fails ends the build with a result code. The target rate helps to fix the connection count, the
 * count says how many nodes to ask for, and the usable nodes become the connections in the spec.
 * The tester and the scheduler are given the same controller, so a rate set by the scheduler
 * governs what the tester sends. At the end the stop signal comes first, then the progress and the
 * scheduler are stopped, and only then is the result made.
 */
#include "tx/tx_runner.h"

#include <chrono>

#include "checker/reachable.h"
#include "common/count.h"
#include "dialer/bind_dialer.h"
#include "dispatchcli/job_id.h"
#include "droppacker/droppacker.h"
#include "nicstater/nic_stater.h"
#include "protocols/tcp/tcp_protocol.h"
#include "protocols/udp/udp_protocol.h"
#include "puller/conn_specs.h"
#include "puller/puller.h"
#include "speed_controler/open_controller.h"
#include "speed_controler/pid_controller.h"

namespace tx {
namespace {

using apitypes::dispatch::NodeInSTResp;

constexpr int kPullRetry = 3;
constexpr int64_t kPingsPerTest = 100;

// Reports the failure both as a Result and as a status, and leaves the runner null.
NewTxRunner fail(const result::LineCode& code, const base::Status& err) {
  NewTxRunner out;
  out.rlt = result::Failed(code, err);
  out.status = err;
  return out;
}

// Fills in everything but the connections, which FillSpecConns adds once the nodes are known. The
// bandwidth is the target after Percent is applied, not the line's full Bandwidth, and one block
// size serves both reads and writes.
speedtest::Spec newSpec(const TxCtxImpl& ctx, int64_t expected) {
  speedtest::Spec spec;
  spec.StatNic = ctx.StatNic;
  spec.BindNic = ctx.BindNic;
  spec.RxWCtx = ctx.WaveCtx;
  spec.TXBandwidth = units::Size(expected);
  spec.TestDuration = ctx.Duration;
  spec.SizePerWriteByte = ctx.SizePerReadByte;
  spec.SizePerReadByte = ctx.SizePerReadByte;
  return spec;
}

// The raw node entries of the line's node source, asked through the line.
base::Result<std::vector<NodeInSTResp>> pullRawNodes(const common::Logger& logger, const TxCtxImpl& ctx,
                                                     int64_t count) {
  std::unique_ptr<puller::Puller> source;
  // A node file wins over the dispatch service when both are set.
  if (!ctx.FileServerV2.empty()) {
    source = puller::NewhjsonFileNodePuller(nullptr, logger, ctx.FileServerV2);
  } else {
    const int64_t durSec = std::chrono::duration_cast<std::chrono::seconds>(ctx.Duration).count();
    source = puller::NewTxNodePuller(nullptr, logger, ctx.UrlServer, durSec);
  }
  // Made for a node file as well, so a bad bind address fails here whichever source is used.
  base::Result<dialer::Dialer> dialer = dialer::NewDispatchBindDialer(ctx.BindIp, ctx.BindNic);
  if (!dialer.ok()) return dialer.status();
  return source->PullRawNode(*dialer, count, kPullRetry, ctx.IpP);
}

// The nodes the connections will use: the reachable ones for TCP, all of
// them, without limits, for UDP, which cannot tell.
std::vector<NodeInSTResp> usableNodes(const common::Logger& logger, const TxCtxImpl& ctx, int64_t count,
                                      std::vector<NodeInSTResp> nodes) {
  if (ctx.Protocol != 1) {
    tcp::TCPProtocol probe;
    return checker::GetReachableNode(logger, nodes, ctx.BindIp, ctx.BindNic, count, ctx.IpP, probe);
  }
  for (NodeInSTResp& node : nodes) node.LimitedBandwidthMb = 0;
  return nodes;
}

base::Result<std::shared_ptr<speed_controler::Controller>> newController(const common::Logger& logger,
                                                                         const TxCtxImpl& ctx, int64_t expected,
                                                                         int64_t count) {
  const double bs = static_cast<double>(ctx.SizePerReadByte.bits());
  if (ctx.Mode == 0) {
    return speed_controler::NewOpenController(logger, {.ExpectRate = static_cast<double>(expected), .Bs = bs});
  }
  // MinTokenPerS follows the number of connections: 51 connections give 51.
  return speed_controler::NewPidController({.StatNic = ctx.StatNic,
                                            .ControlPeriod = std::chrono::milliseconds(500),
                                            .ExpectRate = static_cast<double>(expected),
                                            .P = 0.7,
                                            .I = 0.5,
                                            .D = 0,
                                            .MinTokenPerS = static_cast<double>(count),
                                            .Bs = bs},
                                           logger);
}

std::shared_ptr<speedtest::Protocol> transport(int64_t protocol) {
  if (protocol != 0) return std::make_shared<udp::UdpProtocol>();
  return std::make_shared<tcp::TCPProtocol>();
}

}  // namespace

NewTxRunner NewTxRunnerImpl(const common::Logger& baseLogger, TxCtxImpl ctx, std::shared_ptr<base::StopSignal> stop,
                            evloop::Loop& control, std::ostream& out, SchedulerTimes times) {
  const common::Logger logger = baseLogger.With({{"runid", dispatchcli::NewJobID()}});
  // Logged before the fallback below, so the log shows the settings as the caller gave them.
  logger.Infow(ctx.String());
  if (ctx.StatNic.empty()) {
    logger.Warnw("forget to set stat_nic, use bind_nic");
    ctx.StatNic = ctx.BindNic;
  }
  // Multiplying first keeps the fraction: 150 * 50 / 100 is 75, whereas 50 / 100 in whole numbers
  // is already 0.
  const int64_t expected = ctx.Bandwidth.bits() * ctx.Percent / 100;
  const common::CountResult counted = common::CalCount(ctx.Count, expected, "tx");
  if (!counted.status.ok()) {
    logger.Errorw(counted.status.message());
    return fail(result::kPullNodeFail, counted.status);
  }
  const int64_t count = counted.count;
  logger.Infof("count(%ld) after cal : %ld", ctx.Count, count);
  speedtest::Spec spec = newSpec(ctx, expected);

  base::Result<std::vector<NodeInSTResp>> raw = pullRawNodes(logger, ctx, count);
  if (!raw.ok()) {
    logger.Errorw(raw.message());
    return fail(result::kPullNodeFail, raw.status());
  }
  const std::vector<NodeInSTResp> nodes = usableNodes(logger, ctx, count, std::move(*raw));
  if (nodes.empty()) return fail(result::kPullNodeCountZero, base::Errorf("len(nodes) <= 0"));
  // Whole-number division rounds the limit down: 51 connections give 5, so 4 nodes are too few and
  // 5 are enough. Below 10 connections the limit is 0 and the flag stays off. The test runs either
  // way; the flag only reaches the result.
  const bool chooseNotEnough = static_cast<int64_t>(nodes.size()) < count / 10;
  if (chooseNotEnough) logger.Infow("choose node not enough");
  puller::FillSpecConns(spec, ctx.BindIp, ctx.BindNic, ctx.IpP, count, nodes);

  auto controller = newController(logger, ctx, expected, count);
  if (!controller.ok()) return fail(result::kCreateControllerFail, controller.status());
  auto nics = nicstater::NewNicStater();
  if (!nics.ok()) return fail(result::kGetNicFlowFail, nics.status());
  auto prober = std::make_unique<droppacker::Droppacker>(ctx.StatNic, kPingsPerTest);
  auto tester = speedtest::NewSpeedTester(stop, transport(ctx.Protocol), *controller,
                                          static_cast<int>(count) + speedtest::kExtraConns, logger,
                                          speedtest::Mode::kRemoteUrl, spec);
  if (!tester.ok()) {
    return fail(result::kCreateClientFail, base::Errorf("create speedtest failed: %s", tester.message().c_str()));
  }
  // The scheduler gets a reference to the tester itself, not to the pointer that owns it, so it
  // stays valid when that pointer is moved into the runner below.
  auto sched = NewScheduler(ctx.StatNic, ctx.EnableUpdateRate, *controller, **tester, std::move(prober),
                            std::move(*nics), ctx.MaxDropRate, static_cast<double>(expected), logger, control,
                            times);
  // Has to be settled before ctx is moved, because the runner's copy is const and sets the
  // progress interval.
  if (ctx.StatInterval <= 0) ctx.StatInterval = 1;
  NewTxRunner built;
  // The constructor is private and open to this friend function, which std::make_unique is not.
  built.runner.reset(new txRunnerImpl(std::move(ctx), chooseNotEnough, std::move(stop), control, out,
                                      std::move(*tester), std::move(sched)));
  return built;
}

// Members are initialized in the order the class declares them, with progress_ last. It must read
// txCtx_ and tester_, with the underscore, because the parameters of similar name have been moved
// from by then.
txRunnerImpl::txRunnerImpl(TxCtxImpl txCtx, bool chooseNotEnoughFlag, std::shared_ptr<base::StopSignal> stop,
                           evloop::Loop& control, std::ostream& out, std::unique_ptr<speedtest::SpeedTester> tester,
                           std::unique_ptr<scheduler> sched)
    : txCtx_(std::move(txCtx)),
      chooseNotEnoughFlag_(chooseNotEnoughFlag),
      stop_(std::move(stop)),
      tester_(std::move(tester)),
      scheduler_(std::move(sched)),
      progress_(control, txCtx_.Quiet, txCtx_.StatInterval, *tester_, out) {}

// Closes the signal before any member goes; then the progress, the scheduler and the tester are
// destroyed in that order. After GetRlt this is a second Close.
txRunnerImpl::~txRunnerImpl() { stop_->Close(); }

void txRunnerImpl::RunTx() {
  progress_.Start();
  scheduler_->Run();
}

std::pair<result::Result, base::Status> txRunnerImpl::GetRlt() {
  stop_->Close();
  // The progress appends the rate records the result is made from.
  progress_.Stop();
  scheduler_->Stop();
  return scheduler_->GetRlt(txCtx_.StatNic, chooseNotEnoughFlag_);
}

}  // namespace tx
