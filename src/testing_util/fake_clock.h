// A clock that only moves when a test advances it. Sleepers block until
// the fake time reaches their deadline, and listeners hear of every
// advance. Thread-safe. For tests only.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>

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
    std::lock_guard<std::mutex> lock(listeners_mu_);
    for (Listener* listener : listeners_) listener->Jumped();
  }

  void Listen(Listener* listener) override {
    std::lock_guard<std::mutex> lock(listeners_mu_);
    listeners_.insert(listener);
  }

  void Unlisten(Listener* listener) override {
    std::lock_guard<std::mutex> lock(listeners_mu_);
    listeners_.erase(listener);
  }

  size_t listeners() {
    std::lock_guard<std::mutex> lock(listeners_mu_);
    return listeners_.size();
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
  // Apart from mu_, so that a listener may read the time.
  std::mutex listeners_mu_;
  std::set<Listener*> listeners_;
};

}  // namespace testing_util
