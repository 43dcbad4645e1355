/*
 * Keeps a one-shot timer repeating on the control loop: Start sets the first deadline, Tick arms
 * the next one before it collects and prints, and Stop drops the timer.
 */
#include "tx/progress.h"

#include <string>

#include "speedstat/line_rates.h"

namespace tx {

Progress::Progress(evloop::Loop& loop, bool quiet, int64_t interval, speedtest::SpeedTester& tester,
                   std::ostream& out)
    : loop_(loop),
      quiet_(quiet),
      interval_(interval),
      tester_(tester),
      out_(out),
      statistics_(speedstat::NewSpeedStatistics(2 * std::chrono::seconds(interval), std::chrono::seconds(interval))) {}

Progress::~Progress() { Stop(); }

void Progress::Start() {
  loop_.Call([this] {
    tick_ = std::chrono::steady_clock::now() + std::chrono::seconds(interval_);
    timer_ = loop_.At(tick_, [this] { Tick(); });
  });
}

void Progress::Stop() {
  // Reset on the loop, where Tick also runs, so the two cannot overlap and Tick cannot re-arm
  // afterwards.
  loop_.Call([this] { timer_.reset(); });
}

void Progress::Tick() {
  // Counted from the start, so that the intervals do not drift by the time printing takes.
  tick_ += std::chrono::seconds(interval_);
  timer_ = loop_.At(tick_, [this] { Tick(); });
  // Called when quiet too, because it also records the rates.
  const std::string block = speedstat::RateInterval(tester_, *statistics_, speedstat::Direction::kSend,
                                                    static_cast<double>(interval_), quiet_);
  if (!quiet_) out_ << block << std::flush;
}

}  // namespace tx
