// The packet-loss prober of one line: runs `ping` from the line's interface
// over and over, hands every loss reading to the registered callbacks and
// keeps running totals for the line's result. Register before Start; Stop,
// Reset, GetStatistics and cancle() may be called from any thread, also
// from a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/stop_signal.h"

namespace droppacker {

// Receives the loss ratio (0 to 1) of one test.
using DropCb = std::function<void(double)>;

struct Statistics {
  double maxDropRate = 0;  // worst reading since the last Reset
  int64_t totalSend = 0;
  int64_t totalDrop = 0;
};

struct PingOptions {
  // A ping still running at twice this is given up and counts as total loss.
  int timeout_seconds = 10;
  std::string program = "ping";
  // The wait before the next test after one without a reading, so that a
  // prober that cannot ping at all (no ping program) does not spin.
  std::chrono::milliseconds retry_pause{1000};
};

class Droppacker {
 public:
  // Pings settings::Current().ping_host from `nic` (empty: the system picks
  // the route), `sendPertest` (> 0) requests per test.
  Droppacker(std::string nic, int64_t sendPertest, PingOptions options = {});
  // Stops and joins the prober's task.
  ~Droppacker();
  Droppacker(const Droppacker&) = delete;
  Droppacker& operator=(const Droppacker&) = delete;

  // Callbacks run in the prober's task, in registration order.
  void Register(DropCb cb);

  // Runs Run in the prober's own task; only the first call does anything.
  void Start();
  // Tests back to back until cancle fires; a test in progress is finished.
  // A test without a reading is followed by the retry pause.
  void Run();
  // Fires cancle and waits for the prober's task to end (not when called
  // from that task). Waits for the current test: up to twice the time-out.
  void Stop();
  // The signal that ends Run; an owner that must not wait fires it directly.
  base::StopSignal& cancle() { return cancle_; }

  // Zeroes the totals; the latest reading is kept.
  void Reset();
  Statistics GetStatistics() const;

  // One test; true when it produced a reading. Run's loop body.
  bool updateDrop();
  // Pings lost according to ping's summary: "not match" without a loss figure.
  base::Result<int64_t> parseDrop(const std::string& output) const;

 private:
  std::vector<std::string> pingArgs() const;
  void updateStatistics(int64_t lost);
  void nofify(double ratio) const;

  double curDropRate_ = 0;  // written by the prober's task only
  const std::string nic_;
  const int64_t sendPertest_;
  std::vector<DropCb> observer_;
  base::StopSignal cancle_;
  std::atomic<double> maxDropRate_{0};
  std::atomic<int64_t> totalSend_{0};
  std::atomic<int64_t> totalDrop_{0};
  std::mutex mu_;  // serialises updates and resets of the three totals

  const std::string host_;
  const PingOptions options_;
  std::mutex task_mu_;  // guards task_ and started_
  bool started_ = false;
  std::thread task_;
};

}  // namespace droppacker
