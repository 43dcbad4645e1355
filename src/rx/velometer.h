// The velometer: a download watcher that measures each line's received
// rate once a period and asks the connection manager for one more
// connection when the line falls short of 90% of its target. Run in one
// thread, Stop from another.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/stop_signal.h"
#include "common/logger.h"
#include "rx/engine.h"
#include "speedtest/speed_tester.h"

namespace rx {

// One reading of a tester's byte counts.
struct Odometer {
  int64_t SumSendByte = 0;
  int64_t SumRecvByte = 0;
  std::chrono::steady_clock::time_point Timestamp;

  // Megabits per second received from this reading to `later`.
  double rxRate(const Odometer& later) const;
};

// What the tester's connections have sent so far, and what the line has
// received, removed connections included, so a removal between two
// readings does not make the line look short.
Odometer OdometerFromTester(const speedtest::SpeedTester& tester);

// Whether a line that received `rateMb` falls short of its target of
// `targetMb` megabits per second: at most 90% of it.
bool FallsShort(double rateMb, double targetMb);

class Velometer : public SpeedVisitor {
 public:
  // Measures every `period`, counted from now.
  Velometer(std::shared_ptr<SpeedEngine> engine, std::chrono::nanoseconds period, const common::Logger& logger);

  void Run() override;
  void Stop() override;

  // One measuring pass over every tester: publishes "add" for those that
  // fell short since the previous pass.
  void modulation();

 private:
  std::mutex mutex_;  // held for one pass
  const std::shared_ptr<SpeedEngine> regulator_;
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::nanoseconds period_;
  std::map<std::string, Odometer> lastOdometers_;  // tester ID -> previous reading
  const common::Logger log_;
  base::StopSignal close_;
};

std::shared_ptr<Velometer> NewVelometer(std::shared_ptr<SpeedEngine> engine,
                                        std::chrono::nanoseconds period = std::chrono::seconds(60),
                                        const common::Logger& logger = {});

}  // namespace rx
