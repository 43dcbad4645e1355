#include "speed_controler/pid_controller.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "nicstater/nic_stater.h"
#include "pid/controller.h"
#include "ratelimit/token_bucket.h"
#include "speed_controler/take.h"

namespace speed_controler {
namespace {

constexpr std::chrono::seconds kFirstMeasurement(1);

class pidcontroller final : public Controller {
 public:
  pidcontroller(PidControlSpec spec, std::unique_ptr<nicstater::NicStater> nicer, common::Logger logger,
                base::Clock& clock)
      : controlSpec_(std::move(spec)),
        updateExpectRate_(controlSpec_.ExpectRate),
        nicer_(std::move(nicer)),
        logger_(std::move(logger)),
        controler_(controlSpec_.P, controlSpec_.I, controlSpec_.D),
        clock_(clock) {}

  std::chrono::nanoseconds Period() const override { return controlSpec_.ControlPeriod; }
  // A rate given to Update between two ticks governs the tick after the next.
  void Tick() override {
    updateRate();
    controlSpec_.ExpectRate = updateExpectRate_.load();
  }
  void Take() override { takeToken(*limiter_, logger_); }
  ratelimit::Grant Book(int64_t max) override { return bookTokens(*limiter_, max); }
  // A negative rate would leave the PID an empty output range.
  void Update(double rate) override { updateExpectRate_.store(std::max(rate, 0.0)); }

  // Sets up the limiter from the traffic since the controller was made.
  void newLimiter() {
    const double tokens = measureTokens();
    limiter_ = std::make_unique<ratelimit::TokenBucket>(calcLimit(tokens), 1, clock_);
    logger_.Infof("curTockenPS [%f]", tokens);
  }

 private:
  // Blocks per second for the traffic since the previous sample, before the floor.
  double measureTokens() {
    nicer_->Stat();
    return getRate() / controlSpec_.Bs;
  }

  // The PID output for the rate measured between the last two samples.
  double getRate() {
    const int64_t bytes = nicer_->GetNicByte(false, controlSpec_.StatNic).first;
    const std::chrono::nanoseconds dur = nicer_->GetNicDuration(false);
    controler_.SetSetpoint(controlSpec_.ExpectRate);
    // Cannot fail: Update keeps the expected rate at 0 or more.
    static_cast<void>(controler_.SetOutputLimits(0, controlSpec_.ExpectRate));
    // No time between the samples (the counters could not be read) gives
    // no measurement rather than a division by zero.
    const double measured =
        dur.count() > 0 ? static_cast<double>(bytes) * 8 * 1e9 / static_cast<double>(dur.count()) : 0;
    const double output = controler_.Update(measured, dur);
    logger_.Infof("expect [%f]Mb/s, nicrate [%f]Mb/s, outputRate [%f]Mb/s", controlSpec_.ExpectRate / 1e6,
                  measured / 1e6, output / 1e6);
    return output;
  }

  // At least one token per connection, so no writer starves when the
  // line is already above the expected rate.
  double calcLimit(double tokens) const {
    if (tokens < controlSpec_.MinTokenPerS) {
      logger_.Warnf("tocken [%f] < c.controlSpec.MinTokenPerS [%f]", tokens, controlSpec_.MinTokenPerS);
      return controlSpec_.MinTokenPerS;
    }
    return tokens;
  }

  void updateRate() {
    const double tokens = measureTokens();
    limiter_->SetRate(calcLimit(tokens));
    logger_.Infof("curTockenPS [%f]", tokens);
  }

  // Written by Tick only, after construction; ExpectRate is the rate in force.
  PidControlSpec controlSpec_;
  std::atomic<double> updateExpectRate_;  // the latest rate given to Update
  std::unique_ptr<ratelimit::TokenBucket> limiter_;
  std::unique_ptr<nicstater::NicStater> nicer_;
  common::Logger logger_;
  pid::Controller controler_;
  base::Clock& clock_;
};

}  // namespace

base::Status validatePidSpec(const PidControlSpec& spec) {
  if (spec.Bs <= 0) return base::Errorf("bs [%f] <= 0", spec.Bs);
  if (spec.MinTokenPerS < 1) return base::Errorf("MinTokenPerS [%f] < 1", spec.MinTokenPerS);
  if (spec.ExpectRate <= 0) return base::Errorf("ExpectRate [%f] <= 0", spec.ExpectRate);
  return base::Status();
}

base::Result<std::shared_ptr<Controller>> NewPidController(PidControlSpec spec, common::Logger logger,
                                                           base::Clock& clock) {
  if (base::Status status = validatePidSpec(spec); !status.ok()) {
    logger.Errorw(status.message());
    return status;
  }
  auto nicer = nicstater::NicStater::New(clock);
  if (!nicer.ok()) {
    logger.Errorw(nicer.message());
    return nicer.status();
  }
  auto controller = std::make_shared<pidcontroller>(std::move(spec), std::move(*nicer), logger, clock);
  clock.SleepUntil(clock.Now() + kFirstMeasurement);
  controller->newLimiter();
  return std::shared_ptr<Controller>(std::move(controller));
}

}  // namespace speed_controler
