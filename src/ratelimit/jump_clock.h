// A clock for tests of the timing code: SleepUntil records the deadline
// and moves the time there at once, so a single thread can drive waits and
// check exactly when each caller was let through. A hook can stand for what
// happens elsewhere while a caller sleeps. Thread-safe. For tests only.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace ratelimit {

class JumpClock final : public base::Clock {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  void SleepUntil(TimePoint deadline) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(deadline);
      hook = on_sleep_;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mu_);
    if (now_ < deadline) now_ = deadline;
  }

  // Runs `hook` in every later SleepUntil, before the time moves; empty: none.
  void OnSleep(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_sleep_ = std::move(hook);
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }

  // The deadlines slept on so far, oldest first.
  std::vector<TimePoint> Sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_{std::chrono::hours(1)};
  std::vector<TimePoint> sleeps_;
  std::function<void()> on_sleep_;
};

}  // namespace ratelimit
