// The download runner: carries out one download test for every line of an
// RxCtx. It plans the lines, builds one tester per line, runs them until
// the deadline (in server-node mode under the connection manager and the
// velometer), prints progress every interval, and at the deadline collects,
// prints and reports one Result per line. The runner owns every thread it
// starts and joins them before it dies; call its members from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

#include "base/status.h"
#include "common/logger.h"
#include "result/result.h"
#include "rx/conn_manager.h"
#include "rx/rx_ctx.h"

namespace rx {

// Results and an error: a failed attempt gives one Result whose Code and
// Message say why.
struct RxOutcome {
  std::vector<result::Result> rlts;
  base::Status status;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // One attempt to plan and run the test; returns once the testers have
  // ended after the stop signal. A failed attempt drops the testers it made.
  // Failure codes (result/line_code.h): kPullNodeFail, kGetNicFlowFail,
  // kCreateClientFail, kRxNotSupportIpv6, kRxGetNoUrl.
  virtual RxOutcome DoSpeedTestRx() = 0;
  // One Result per tester of the attempt that ran, in creation order (none
  // when no attempt ran); prints the totals line.
  virtual RxOutcome GetRxResult() = 0;
  // The whole test: attempts every 3 s until one succeeds, and at the
  // deadline collection, printing and the report.
  virtual void Run() = 0;
  // Run without printing the results or posting the report. Run or RunRx
  // is called once.
  virtual RxOutcome RunRx() = 0;
};

// The watchers of server-node mode (tests shorten them).
struct WatchPeriods {
  std::chrono::nanoseconds connManager = std::chrono::seconds(120);
  std::chrono::nanoseconds velometer = std::chrono::seconds(60);
  int64_t clientFailedThreshold = kClientFailedThreshold;
};

// A runner whose log lines carry a fresh "runID"; progress, totals and
// results go to `out`.
std::unique_ptr<Handler> NewRxRunnerImpl(const common::Logger& logger, RxCtx ctx, std::ostream& out = std::cout,
                                         WatchPeriods periods = {});

}  // namespace rx
