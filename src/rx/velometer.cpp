/*
 * Compares each line's received bytes with the reading of the pass before and publishes an "add"
 * request for a line that falls short. Run repeats modulation every period until Stop closes the
 * signal. The previous readings live in lastOdometers_, keyed by tester ID, so a tester's first
 * pass only stores a reading and asks for nothing.
 */
#include "rx/velometer.h"

#include <utility>

#include "rx/conn_message.h"
#include "rx/period_loop.h"

namespace rx {

double Odometer::rxRate(const Odometer& later) const {
  const std::chrono::duration<double> seconds = later.Timestamp - Timestamp;
  // Bytes * 8 / 1000000 gives megabits: 7500000 bytes over 60 s are 60 Mb, so 1 Mb/s. The readings
  // must differ in time, as the span is the divisor.
  return static_cast<double>(later.SumRecvByte - SumRecvByte) * 8 / 1000000 / seconds.count();
}

Odometer OdometerFromTester(const speedtest::SpeedTester& tester) {
  Odometer reading;
  for (const speedtest::SpeedStat& stat : tester.Stats()) reading.SumSendByte += stat.SendByte;
  reading.SumRecvByte = tester.LineRecvByte();
  reading.Timestamp = std::chrono::steady_clock::now();
  return reading;
}

// A target of 8 sets the bar at 7.2: 7 falls short, 7.5 does not.
bool FallsShort(double rateMb, double targetMb) { return rateMb <= 0.9 * targetMb; }

Velometer::Velometer(std::shared_ptr<SpeedEngine> engine, std::chrono::nanoseconds period, const common::Logger& logger)
    : regulator_(std::move(engine)),
      start_(std::chrono::steady_clock::now()),
      period_(period),
      log_(logger.Named("Velometer")) {}

void Velometer::Run() {
  RunEvery(close_, start_, period_, [this] { modulation(); });
  log_.Debugf("Velometer exit!!!");
}

void Velometer::Stop() { close_.Close(); }

void Velometer::modulation() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, tester] : regulator_->GetTesters()) {
    const Odometer now = OdometerFromTester(*tester);
    const auto last = lastOdometers_.find(id);
    if (last == lastOdometers_.end()) {
      log_.Warnf("not exist odometer about tester nic: [%s]", tester->GetNic());
    } else {
      const double rate = last->second.rxRate(now);
      log_.Debugf("tester nic: [%s] rx %.2fMb/s of %.2fMb/s", tester->GetNic(), rate, tester->RXBandwidth());
      if (FallsShort(rate, tester->RXBandwidth())) {
        regulator_->Publish(kConnManagerTopic, NewConnMangerMessage(kActionAdd, id));
      }
    }
    // Replaced on every pass, so a rate covers the time since the last pass and not the whole run.
    lastOdometers_[id] = now;
  }
}

std::shared_ptr<Velometer> NewVelometer(std::shared_ptr<SpeedEngine> engine, std::chrono::nanoseconds period,
                                        const common::Logger& logger) {
  return std::make_shared<Velometer>(std::move(engine), period, logger);
}

}  // namespace rx
