// The upload scheduler: runs one line's upload test. It starts the rate
// controller, the tester and the loss prober, and, with rate updates on,
// first lowers the controller's expected rate while the measured loss stays
// too high, then measures at the rate it settled on; at the end it stops
// everything and assembles the line's Result. The controller's ticks, the
// prober's readings and the end of the first phase reach it on a control
// loop, which the schedulers of all lines share; one lock serialises what
// they change. The other operations belong to the caller's thread. The
// tester runs on its event loops: a line costs no thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "common/logger.h"
#include "droppacker/droppacker.h"
#include "evloop/loop.h"
#include "nicstater/nic_stater.h"
#include "result/result.h"
#include "speed_controler/controller.h"
#include "speedtest/speed_tester.h"

namespace tx {

// The scheduler's fixed waits.
struct SchedulerTimes {
  std::chrono::nanoseconds adjust = std::chrono::seconds(180);   // loss may lower the rate
  std::chrono::nanoseconds measure = std::chrono::seconds(120);  // the rate stays
  std::chrono::nanoseconds holdOff = std::chrono::seconds(15);   // no update after an update
};

class scheduler {
 public:
  // Stops the prober, the phases and the controller's ticks.
  ~scheduler();
  scheduler(const scheduler&) = delete;
  scheduler& operator=(const scheduler&) = delete;

  // Starts the controller's ticks, the tester and the prober, and with rate
  // updates the adjusting phase; returns at once. Call once.
  void Run();
  // When the measuring phase ends: Run's moment without rate updates.
  base::Clock::TimePoint PhasesEnd() const { return phasesEnd_; }
  // Stops the prober (a test in progress gives no reading), the phases and
  // the controller's ticks, takes a final interface sample and waits for
  // the tester's connections to end. Call after the tester's stop signal
  // has fired.
  void Stop();
  // The line's result: result::kChooseNotEnough or kRunNormally,
  // the tester's "TX" counters (their error ends it early), the interface
  // counters, the prober's totals and the spread of the rate records. Call
  // after Stop, once the tester's records are complete.
  std::pair<result::Result, base::Status> GetRlt(const std::string& nic, bool chooseNotEnough);

  // Takes one loss reading of the prober. Called on the control loop.
  void dropCallback(double ratio);
  // Whether the measuring phase has begun.
  bool InSpeedtest() const;

 private:
  friend std::unique_ptr<scheduler> NewScheduler(std::string nic, bool enableRateUpdate,
                                                 std::shared_ptr<speed_controler::Controller> controller,
                                                 speedtest::SpeedTester& speedTester,
                                                 std::unique_ptr<droppacker::Droppacker> dpker,
                                                 std::unique_ptr<nicstater::NicStater> ncister, double maxDropRate,
                                                 double userBwInBit, common::Logger logger, evloop::Loop& control,
                                                 SchedulerTimes times, base::Clock& clock);
  scheduler(std::string nic, bool enableRateUpdate, std::shared_ptr<speed_controler::Controller> controller,
            speedtest::SpeedTester& speedTester, std::unique_ptr<droppacker::Droppacker> dpker,
            std::unique_ptr<nicstater::NicStater> ncister, double maxDropRate, double userBwInBit,
            common::Logger logger, evloop::Loop& control, SchedulerTimes times, base::Clock& clock);

  // The rest of dropCallback, under mu_.
  void updateRate(double ratio);
  void startMeasuring();
  // The controller's next tick, a period after the last one was due.
  void armTick(base::Clock::TimePoint at);
  // Stops the prober, the phases and the ticks.
  void stopProbing();
  // Re-baselines the interface sampler, the connections' counters and the
  // prober's totals. Under mu_.
  void reset();
  // The share of datagrams lost since the last reading, as the node
  // reported it; none when it reported nothing. Under mu_.
  std::optional<double> datagramLoss();
  // Under mu_.
  double getFirstDropPercent();
  // The share one step lower.
  double getNotFirstDropPercent() const;
  double getAvgDrop() const;
  static double fixPercent(double x);

  const std::string nic_;
  const double maxDropRate_;
  const double userBwInBit_;  // bits per second at a share of 1
  const bool enableRateUpdate_;
  const SchedulerTimes times_;
  base::Clock& clock_;
  const std::shared_ptr<speed_controler::Controller> controller_;
  speedtest::SpeedTester& speedTester_;
  const std::unique_ptr<droppacker::Droppacker> dpker_;
  const common::Logger logger_;
  evloop::Loop& control_;
  // On the control loop.
  evloop::Timer measuring_;  // the adjusting phase's end
  evloop::Timer tick_;       // the controller's next tick
  base::Clock::TimePoint phasesEnd_;

  mutable std::mutex mu_;  // guards the members below
  double percent_ = 1;     // share of userBwInBit_ given to the controller
  std::vector<double> lastDrop_;  // the current run of too-high readings
  int stat_ = 0;                  // 1 once the first update is done
  bool inSpeedtest_ = false;
  base::Clock::TimePoint updateTime_;
  // The node's datagram counts at the last reading.
  int64_t delivered_ = 0;
  int64_t reportedSent_ = 0;
  const std::unique_ptr<nicstater::NicStater> ncister_;
};

// The scheduler of one line's test; registers its dropCallback with the
// prober. `speedTester` must outlive it, and `control` must run, on
// `clock`, until it is gone.
std::unique_ptr<scheduler> NewScheduler(std::string nic, bool enableRateUpdate,
                                        std::shared_ptr<speed_controler::Controller> controller,
                                        speedtest::SpeedTester& speedTester,
                                        std::unique_ptr<droppacker::Droppacker> dpker,
                                        std::unique_ptr<nicstater::NicStater> ncister, double maxDropRate,
                                        double userBwInBit, common::Logger logger, evloop::Loop& control,
                                        SchedulerTimes times = {}, base::Clock& clock = base::RealClock());

}  // namespace tx
