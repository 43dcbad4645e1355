// The upload runner of one line: obtains server nodes, turns them into a
// connection plan, builds the rate controller, the loss prober, the tester
// and the scheduler, runs the test while printing progress every interval,
// and collects the line's Result. One thread builds, runs and collects; the
// runner owns its progress thread and joins it.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/status.h"
#include "base/stop_signal.h"
#include "common/logger.h"
#include "result/result.h"
#include "speedtest/speed_tester.h"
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

// Builds the runner of one line. `stop` ends the test; `out` receives the
// progress lines and must take writes from several runners at once
// (std::cout does). Failure codes (result/line_code.h): kPullNodeFail,
// kCreateControllerFail, kPullNodeCountZero, kGetNicFlowFail,
// kCreateClientFail.
// `times` are the scheduler's phases (tests shorten them).
NewTxRunner NewTxRunnerImpl(const common::Logger& logger, TxCtxImpl ctx, std::shared_ptr<base::StopSignal> stop,
                            std::ostream& out = std::cout, SchedulerTimes times = {});

class txRunnerImpl {
 public:
  // Ends the progress thread (firing the stop signal) and everything the
  // scheduler and the tester started.
  ~txRunnerImpl();
  txRunnerImpl(const txRunnerImpl&) = delete;
  txRunnerImpl& operator=(const txRunnerImpl&) = delete;

  // Starts the progress thread and the test; returns when the scheduler's
  // waiting is over (at once without rate updates).
  void RunTx();
  // Fires the stop signal, waits for the progress thread, stops the test
  // and collects the result. Call once, after RunTx.
  std::pair<result::Result, base::Status> GetRlt();

 private:
  friend NewTxRunner NewTxRunnerImpl(const common::Logger& logger, TxCtxImpl ctx,
                                     std::shared_ptr<base::StopSignal> stop, std::ostream& out, SchedulerTimes times);
  txRunnerImpl(TxCtxImpl txCtx, bool chooseNotEnoughFlag, std::shared_ptr<base::StopSignal> stop, std::ostream& out,
               std::unique_ptr<speedtest::SpeedTester> tester, std::unique_ptr<scheduler> sched);

  TxCtxImpl txCtx_;
  const bool chooseNotEnoughFlag_;                // fewer nodes than a tenth of the connections
  const std::shared_ptr<base::StopSignal> stop_;  // the caller's; ends the tester and the progress thread
  std::ostream& out_;
  // Declared before the scheduler, which uses it, so that it dies last.
  std::unique_ptr<speedtest::SpeedTester> tester_;
  std::unique_ptr<scheduler> scheduler_;
  std::thread progress_;
};

// The progress loop: every `interval` seconds until `stop` closes, writes
// one line per connection and a SUM line to `out` (unless `quiet`) and
// appends the interval's rates to the tester's records.
void statAndPrint(const base::StopSignal& stop, bool quiet, int64_t interval, speedtest::SpeedTester& tester,
                  std::ostream& out);

}  // namespace tx
