#include "tx/scheduler.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace tx {
namespace {

// Consecutive too-high readings that make one update.
constexpr size_t kDropReadings = 3;
// How much of the loss ratio the first update takes off the measured rate.
constexpr double kLossWeight = 0.8;
// What each later update takes off the share.
constexpr double kStep = 0.05;

}  // namespace

scheduler::scheduler(std::string nic, bool enableRateUpdate, std::shared_ptr<speed_controler::Controller> controller,
                     speedtest::SpeedTester& speedTester, std::unique_ptr<droppacker::Droppacker> dpker,
                     std::unique_ptr<nicstater::NicStater> ncister, double maxDropRate, double userBwInBit,
                     common::Logger logger, evloop::Loop& control, SchedulerTimes times, base::Clock& clock)
    : nic_(std::move(nic)),
      maxDropRate_(maxDropRate),
      userBwInBit_(userBwInBit),
      enableRateUpdate_(enableRateUpdate),
      times_(times),
      clock_(clock),
      controller_(std::move(controller)),
      speedTester_(speedTester),
      dpker_(std::move(dpker)),
      logger_(std::move(logger)),
      control_(control),
      updateTime_(clock.Now()),
      ncister_(std::move(ncister)) {}

std::unique_ptr<scheduler> NewScheduler(std::string nic, bool enableRateUpdate,
                                        std::shared_ptr<speed_controler::Controller> controller,
                                        speedtest::SpeedTester& speedTester,
                                        std::unique_ptr<droppacker::Droppacker> dpker,
                                        std::unique_ptr<nicstater::NicStater> ncister, double maxDropRate,
                                        double userBwInBit, common::Logger logger, evloop::Loop& control,
                                        SchedulerTimes times, base::Clock& clock) {
  std::unique_ptr<scheduler> s(new scheduler(std::move(nic), enableRateUpdate, std::move(controller), speedTester,
                                             std::move(dpker), std::move(ncister), maxDropRate, userBwInBit,
                                             std::move(logger), control, times, clock));
  scheduler* self = s.get();
  s->dpker_->Register([self](double ratio) { self->dropCallback(ratio); });
  return s;
}

// The prober's callback, the ticks and the phase's end use this object:
// they end first.
scheduler::~scheduler() { stopProbing(); }

void scheduler::Run() {
  const base::Clock::TimePoint start = clock_.Now();
  if (controller_->Period() > std::chrono::nanoseconds::zero()) {
    control_.Call([this, start] { armTick(start + controller_->Period()); });
  }
  speedTester_.Run();
  dpker_->Start(control_);
  phasesEnd_ = start;
  if (!enableRateUpdate_) return;
  phasesEnd_ = start + times_.adjust + times_.measure;
  control_.Call([this, start] { measuring_ = control_.AtClock(start + times_.adjust, [this] { startMeasuring(); }); });
}

void scheduler::armTick(base::Clock::TimePoint at) {
  tick_ = control_.AtClock(at, [this, at] {
    // A tick that came late is followed by a whole period, never by a burst.
    // Lateness is judged as the tick begins, not after the controller's work.
    const base::Clock::TimePoint now = clock_.Now();
    const base::Clock::TimePoint next = at + controller_->Period();
    armTick(next > now ? next : now + controller_->Period());
    controller_->Tick();
  });
}

void scheduler::startMeasuring() {
  std::lock_guard<std::mutex> lock(mu_);
  inSpeedtest_ = true;
  reset();  // the result covers the measuring phase only
}

void scheduler::stopProbing() {
  dpker_->Stop();
  control_.Call([this] {
    measuring_.reset();
    tick_.reset();
  });
}

void scheduler::Stop() {
  stopProbing();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ncister_->Stat();
  }
  speedTester_.End();
}

std::pair<result::Result, base::Status> scheduler::GetRlt(const std::string& nic, bool chooseNotEnough) {
  result::Result outcome;
  outcome.SetCode(chooseNotEnough ? result::kChooseNotEnough : result::kRunNormally);
  outcome.SetNic(nic);

  result::Result r = outcome;
  const base::Status summed = r.GetSpeedtestResult(speedTester_, "TX");
  if (!summed.ok()) return {outcome, summed};
  {
    std::lock_guard<std::mutex> lock(mu_);
    r.GetNicResult(*ncister_);
  }
  r.GetDropPackResult(*dpker_);
  r.GetSpreadResult(speedTester_);
  return {r, {}};
}

void scheduler::dropCallback(double ratio) {
  logger_.Infof("cur drop pack rate [%f]", ratio);
  if (!enableRateUpdate_) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Small pings pass a policer that drops large datagrams: where the node
  // says what arrived, its loss counts too.
  const std::optional<double> datagrams = datagramLoss();
  if (datagrams) logger_.Infof("cur datagram loss rate [%f]", *datagrams);
  updateRate(std::max(ratio, datagrams.value_or(0)));
}

std::optional<double> scheduler::datagramLoss() {
  int64_t delivered = 0;
  int64_t sent = 0;
  for (const speedtest::SpeedStat& s : speedTester_.Stats()) {
    delivered += s.DeliveredCount;
    sent += s.ReportedSendCount;
  }
  const int64_t newly = sent - std::exchange(reportedSent_, sent);
  const int64_t arrived = delivered - std::exchange(delivered_, delivered);
  if (newly <= 0) return std::nullopt;
  return speedtest::DatagramLoss(arrived, newly);
}

bool scheduler::InSpeedtest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inSpeedtest_;
}

void scheduler::updateRate(double ratio) {
  if (ratio < maxDropRate_ || inSpeedtest_) {
    lastDrop_.clear();
    return;
  }
  if (clock_.Now() - updateTime_ < times_.holdOff) {
    // The line is still settling at the last rate: start its counts afresh.
    reset();
    return;
  }
  lastDrop_.push_back(ratio);
  if (lastDrop_.size() != kDropReadings) return;

  if (stat_ == 0) {
    percent_ = getFirstDropPercent();
    stat_ = 1;
  } else {
    percent_ = getNotFirstDropPercent();
  }
  controller_->Update(userBwInBit_ * percent_);
  updateTime_ = clock_.Now();
  reset();
  lastDrop_.clear();
}

void scheduler::reset() {
  ncister_->Reset(std::chrono::nanoseconds::zero());
  speedTester_.Reset();
  delivered_ = reportedSent_ = 0;
  dpker_->Reset();
}

double scheduler::getFirstDropPercent() {
  // What arrived is what the line carries; without the node's word, the
  // interface's rate less a share of the loss.
  const double delivered = speedtest::DeliveredBitps(speedTester_.Stats());
  if (delivered > 0) return fixPercent(delivered / userBwInBit_);
  ncister_->Stat();
  const double rate = ncister_->GetNicRate(true, nic_).first;
  return fixPercent((1 - getAvgDrop() * kLossWeight) * rate / userBwInBit_);
}

double scheduler::getNotFirstDropPercent() const { return fixPercent(percent_ - kStep); }

double scheduler::getAvgDrop() const {
  return std::accumulate(lastDrop_.begin(), lastDrop_.end(), 0.0) / static_cast<double>(lastDrop_.size());
}

double scheduler::fixPercent(double x) { return std::clamp(x, 0.0, 1.0); }

}  // namespace tx
