// The upload runner of one line: obtains server nodes, turns them into a
// connection plan, builds the rate controller, the loss prober, the tester
// and the scheduler, runs the test while printing progress every interval,
// and collects the line's Result. Once started, a line costs no thread of
// its own: its connections run on the tester's shared loops, and its
// progress, loss probing and phases on a control loop that the runners of
// all lines share. One thread at a time builds, starts or collects.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "base/status.h"
#include "base/stop_signal.h"
#include "common/logger.h"
#include "evloop/loop.h"
#include "result/result.h"
#include "speedtest/speed_tester.h"
#include "tx/progress.h"
#include "tx/scheduler.h"
#include "tx/tx_ctx.h"

namespace tx {

class txRunnerImpl;

// What NewTxRunnerImpl made: a runner, or none with the failure as a
// Result (its Code and Message "<label>,<error>") and as an error.
struct NewTxRunner {
  std::unique_ptr<txRunnerImpl> runner;
  result::Result rlt;
  base::Status status;
};

// Builds the runner of one line. `stop` ends the test; `control` must run
// until the runner is gone; `out` receives the progress lines. Failure codes (result/line_code.h): kPullNodeFail,
// kCreateControllerFail, kPullNodeCountZero, kGetNicFlowFail,
// kCreateClientFail.
// `times` are the scheduler's phases (tests shorten them).
NewTxRunner NewTxRunnerImpl(const common::Logger& logger, TxCtxImpl ctx, std::shared_ptr<base::StopSignal> stop,
                            evloop::Loop& control, std::ostream& out = std::cout, SchedulerTimes times = {});

class txRunnerImpl {
 public:
  // Fires the stop signal and ends everything the runner, the scheduler and
  // the tester started.
  ~txRunnerImpl();
  txRunnerImpl(const txRunnerImpl&) = delete;
  txRunnerImpl& operator=(const txRunnerImpl&) = delete;

  // Starts the progress and the test; returns at once.
  void RunTx();
  // When the scheduler's phases end: the line ends then, or at the
  // command's deadline if that comes later. After RunTx.
  base::Clock::TimePoint PhasesEnd() const { return scheduler_->PhasesEnd(); }
  // Fires the stop signal, ends the progress, stops the test and collects
  // the result. Call once, after RunTx.
  std::pair<result::Result, base::Status> GetRlt();

 private:
  friend NewTxRunner NewTxRunnerImpl(const common::Logger& logger, TxCtxImpl ctx,
                                     std::shared_ptr<base::StopSignal> stop, evloop::Loop& control, std::ostream& out,
                                     SchedulerTimes times);
  txRunnerImpl(TxCtxImpl txCtx, bool chooseNotEnoughFlag, std::shared_ptr<base::StopSignal> stop,
               evloop::Loop& control, std::ostream& out, std::unique_ptr<speedtest::SpeedTester> tester,
               std::unique_ptr<scheduler> sched);

  const TxCtxImpl txCtx_;
  const bool chooseNotEnoughFlag_;                // fewer nodes than a tenth of the connections
  const std::shared_ptr<base::StopSignal> stop_;  // the caller's; ends the tester
  // Declared before the scheduler and the progress, which use it, so that it dies last.
  std::unique_ptr<speedtest::SpeedTester> tester_;
  std::unique_ptr<scheduler> scheduler_;
  Progress progress_;
};

// The progress loop: every `interval` seconds until `stop` closes, writes
// one line per connection and a SUM line to `out` (unless `quiet`) and
// appends the interval's rates to the tester's records.
void statAndPrint(const base::StopSignal& stop, bool quiet, int64_t interval, speedtest::SpeedTester& tester,
                  std::ostream& out);

}  // namespace tx
