// A clock that only moves when a test moves it. Its wall time moves with
// its monotonic time and can also be set alone, as when the host's time is
// set; it starts at a fixed date so stamps repeat. By default sleepers block
// until the fake time reaches their deadline; a jumping clock instead moves
// the time to each deadline at once, so a single thread can drive waits and
// check exactly when each caller was let through. Either way it records the
// deadlines slept on, runs an optional hook in each sleep (what happens
// elsewhere meanwhile), and tells listeners of every advance. Thread-safe.
// For tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace testing_util {

class FakeClock final : public base::Clock {
 public:
  enum class Sleep { kBlock, kJump };

  explicit FakeClock(Sleep sleep = Sleep::kBlock) : sleep_(sleep) {}

  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  std::chrono::system_clock::time_point WallNow() override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_ + (now_ - wallSetAt_);
  }

  // Steps the wall time to `wall`; the monotonic time stays.
  void SetWall(std::chrono::system_clock::time_point wall) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ = wall;
    wallSetAt_ = now_;
  }

  // Steps the wall time to the start of the Unix second `seconds`.
  void SetUnixNow(int64_t seconds) { SetWall(std::chrono::sys_seconds(std::chrono::seconds(seconds))); }

  // Steps the wall time by `d` either way; the monotonic time stays.
  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

  void SleepUntil(TimePoint deadline) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(deadline);
      hook = on_sleep_;
    }
    if (hook) hook();
    std::unique_lock<std::mutex> lock(mu_);
    if (sleep_ == Sleep::kJump) {
      if (now_ < deadline) now_ = deadline;
      return;
    }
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

  // Runs `hook` in every later SleepUntil, before the time moves; empty: none.
  void OnSleep(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_sleep_ = std::move(hook);
  }

  // The deadlines slept on so far, oldest first.
  std::vector<TimePoint> Sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  const Sleep sleep_;
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{std::chrono::hours(1)};
  // The wall time was wall_ when the monotonic time was wallSetAt_.
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1700000000)};
  TimePoint wallSetAt_ = now_;
  int sleepers_ = 0;
  std::vector<TimePoint> sleeps_;
  std::function<void()> on_sleep_;
  // Apart from mu_, so that a listener may read the time.
  std::mutex listeners_mu_;
  std::set<Listener*> listeners_;
};

}  // namespace testing_util
