// The progress of one line's upload: every interval, on a control loop that
// the lines of a process share, writes one line per connection and a SUM
// line (unless quiet) and appends the interval's rates to the tester's
// records, from which the line's result is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>

#include "evloop/loop.h"
#include "speedstat/speed_statistics.h"
#include "speedtest/speed_tester.h"

namespace tx {

class Progress {
 public:
  // `interval` seconds (> 0). `tester` and `out` must outlive it; `out`
  // takes writes from the loop's thread.
  Progress(evloop::Loop& loop, bool quiet, int64_t interval, speedtest::SpeedTester& tester, std::ostream& out);
  ~Progress();  // Stop
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The first interval begins now. Start and Stop are safe from any thread.
  void Start();
  // No interval ends after this returns.
  void Stop();

 private:
  void Tick();

  evloop::Loop& loop_;
  const bool quiet_;
  const int64_t interval_;
  speedtest::SpeedTester& tester_;
  std::ostream& out_;
  const std::unique_ptr<speedstat::SpeedStatistics> statistics_;
  // On the loop.
  std::chrono::steady_clock::time_point tick_;
  evloop::Timer timer_;
};

}  // namespace tx
