// The packet-loss prober of one line: runs `ping` from the line's interface
// over and over, hands every loss reading to the registered callbacks and
// keeps running totals for the line's result. Its pings run from an event
// loop that the probers of every line can share, so a line's prober costs
// no thread. Register before Start; Start, Stop, Reset and GetStatistics
// may be called from any thread, also from a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "cmder/loop_cmd.h"
#include "evloop/loop.h"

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
  // Stop.
  ~Droppacker();
  Droppacker(const Droppacker&) = delete;
  Droppacker& operator=(const Droppacker&) = delete;

  // Callbacks run on the loop, in registration order.
  void Register(DropCb cb);

  // Tests back to back on `loop` until Stop; a test without a reading is
  // followed by the retry pause. `loop` must run until Stop. Only the first
  // call does anything, and none after Stop.
  void Start(evloop::Loop& loop);
  // Ends the tests; a test in progress is ended with its ping and gives no
  // reading. Later calls do nothing.
  void Stop();

  // One test on `loop`; `done` gets whether it produced a reading, before
  // any callback has it. Call on the loop's thread; the test belongs to
  // this prober until done or Stop.
  void Probe(evloop::Loop& loop, std::function<void(bool)> done);

  // Zeroes the totals; the latest reading is kept.
  void Reset();
  Statistics GetStatistics() const;

  // Pings lost according to ping's summary: "not match" without a loss figure.
  base::Result<int64_t> parseDrop(const std::string& output) const;

 private:
  std::vector<std::string> pingArgs() const;
  // Takes a finished ping's outcome; true when it gave a reading.
  bool takeReading(const cmder::Result& r);
  // The next test of Start's series. On the loop.
  void next();
  void updateStatistics(int64_t lost);
  void nofify(double ratio) const;

  double curDropRate_ = 0;  // on the loop
  const std::string nic_;
  const int64_t sendPertest_;
  std::vector<DropCb> observer_;
  std::atomic<double> maxDropRate_{0};
  std::atomic<int64_t> totalSend_{0};
  std::atomic<int64_t> totalDrop_{0};
  std::mutex mu_;  // serialises updates and resets of the three totals

  const std::string host_;
  const PingOptions options_;
  std::mutex run_mu_;             // guards loop_ and stopped_
  evloop::Loop* loop_ = nullptr;  // Start's
  bool stopped_ = false;
  // On the loop: the test in progress, or the pause after one without a reading.
  std::unique_ptr<cmder::LoopCmd> ping_;
  evloop::Timer pause_;
};

}  // namespace droppacker
