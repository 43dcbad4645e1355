// A clock that only moves when a test advances it. Sleepers block until
// the fake time reaches their deadline. Thread-safe. For tests only.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace testing_util {

class FakeClock final : public base::Clock {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  void SleepUntil(TimePoint deadline) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline; });
    --sleepers_;
  }

  void Advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      now_ += d;
    }
    cv_.notify_all();
  }

  // Blocks until at least `n` threads sleep on this clock.
  void WaitForSleepers(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{std::chrono::hours(1)};
  int sleepers_ = 0;
};

}  // namespace testing_util
