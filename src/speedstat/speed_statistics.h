// Per-connection rates between successive copies of a connection's
// counters: bits and operations per second and milliseconds per operation.
// Thread-safe; owns a sweeping task that is joined when it dies.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/status.h"
#include "speedstat/calculator/stat_calculator.h"
#include "speedtest/speed_stat.h"

namespace speedstat {

// Named here because inside SpeedStatistics "calculator" means its base class.
using Unit = calculator::Unit<speedtest::SpeedStat>;
using Store = calculator::StatCalculator<speedtest::SpeedStat, speedtest::SpeedStatResult>;
using Calculator = calculator::calculator<speedtest::SpeedStat, speedtest::SpeedStatResult>;

// What Stat returns when the counters moved back or no whole second passed.
extern const char kDiffLessThanZero[];

class SpeedStatistics final : public Calculator {
 public:
  // Forgets a connection not seen for more than `unitExpire`, checking
  // every `sweepPeriod`. Stamps copies with Unix seconds of `clock`, which
  // must outlive the statistics.
  SpeedStatistics(std::chrono::nanoseconds unitExpire, std::chrono::nanoseconds sweepPeriod,
                  base::Clock& clock = base::RealClock())
      : s_(unitExpire, sweepPeriod, *this, clock) {}

  // The rates since the previous copy stored under `key`, which `stat`
  // then replaces. On an error (calculator::kStatFirstly for a new key,
  // kDiffLessThanZero) every field of the result is -1.
  std::pair<speedtest::SpeedStatResult, base::Status> Stat(const std::string& key, const speedtest::SpeedStat& stat);

  base::Result<speedtest::SpeedStatResult> Calculate(const Unit& cur, const Unit& last) override;

  // How many connections the store remembers.
  size_t Len() const { return s_.Len(); }

 private:
  Store s_;
};

// The runners pass (2 x the statistics interval, the statistics interval).
std::unique_ptr<SpeedStatistics> NewSpeedStatistics(std::chrono::nanoseconds unitExpire,
                                                    std::chrono::nanoseconds sweepPeriod,
                                                    base::Clock& clock = base::RealClock());

}  // namespace speedstat
