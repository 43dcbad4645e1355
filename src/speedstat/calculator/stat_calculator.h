// A keyed store of the last summary seen under each key, stamped with the
// Unix second it was stored, that hands every new summary and the stored
// one to a calculator. Thread-safe. Stat sweeps old keys out once a sweep
// period has passed since the last sweep: a process holds one store per
// line, and lines must not cost threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace calculator {

// What Stat returns for the first summary of a key.
extern const char kStatFirstly[];

template <typename Summary>
struct Unit {
  Summary Sum;
  int64_t StatTs = 0;
};

// Turns the newest and the previous unit of one key into a result. Called
// under the store's lock: it must not call back into the store.
template <typename Summary, typename Out>
class calculator {
 public:
  virtual ~calculator() = default;
  virtual base::Result<Out> Calculate(const Unit<Summary>& cur, const Unit<Summary>& last) = 0;
};

template <typename Summary, typename Out>
class StatCalculator {
 public:
  // A Stat at least `sweepPeriod` (never, unless positive) after the last
  // sweep first drops the keys older than `unitExpire`. `calc` and `clock`
  // must outlive the store.
  StatCalculator(std::chrono::nanoseconds unitExpire, std::chrono::nanoseconds sweepPeriod,
                 calculator<Summary, Out>& calc, base::Clock& clock = base::RealClock())
      : unitExpire_(unitExpire), sweepPeriod_(sweepPeriod), calculator_(calc), clock_(clock), swept_(clock.Now()) {}

  StatCalculator(const StatCalculator&) = delete;
  StatCalculator& operator=(const StatCalculator&) = delete;

  // The calculator's result for `sum` against the key's previous summary,
  // or kStatFirstly when there is none. `sum` replaces the previous summary
  // even when the calculation fails.
  base::Result<Out> Stat(const std::string& key, Summary sum) {
    std::lock_guard<std::mutex> lock(mutex_);
    sweepIfDue();
    Unit<Summary> cur{std::move(sum), base::UnixNow(clock_)};
    auto it = lastUnits_.find(key);
    if (it == lastUnits_.end()) {
      lastUnits_.emplace(key, std::move(cur));
      return base::Status::Error(kStatFirstly);
    }
    base::Result<Out> result = calculator_.Calculate(cur, it->second);
    it->second = std::move(cur);
    return result;
  }

  // Drops every key stored more than unitExpire (in whole seconds) ago.
  void Sweep() {
    std::lock_guard<std::mutex> lock(mutex_);
    sweepLocked();
  }

  // How many keys the store holds.
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastUnits_.size();
  }

 private:
  // Under mutex_.
  void sweepIfDue() {
    const base::Clock::TimePoint now = clock_.Now();
    if (sweepPeriod_ <= std::chrono::nanoseconds::zero() || now - swept_ < sweepPeriod_) return;
    swept_ = now;
    sweepLocked();
  }

  void sweepLocked() {
    const int64_t now = base::UnixNow(clock_);
    const int64_t expire = std::chrono::duration_cast<std::chrono::seconds>(unitExpire_).count();
    std::erase_if(lastUnits_, [&](const auto& entry) { return now - entry.second.StatTs > expire; });
  }

  std::unordered_map<std::string, Unit<Summary>> lastUnits_;
  const std::chrono::nanoseconds unitExpire_;
  const std::chrono::nanoseconds sweepPeriod_;
  calculator<Summary, Out>& calculator_;
  base::Clock& clock_;
  base::Clock::TimePoint swept_;  // under mutex_
  mutable std::mutex mutex_;
};

}  // namespace calculator
