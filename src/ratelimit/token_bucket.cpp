#include "ratelimit/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ratelimit {

TokenBucket::TokenBucket(double rate, int burst, base::Clock& clock)
    : clock_(clock), burst_(burst), rate_(rate), tokens_(burst), last_(clock.Now()) {}

base::Status TokenBucket::Wait(int n) {
  if (n > burst_) return base::Errorf("wait(n=%d) exceeds limiter's burst %d", n, burst_);
  base::Clock::TimePoint ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const base::Clock::TimePoint now = clock_.Now();
    AdvanceTo(now);
    // The tokens are ours now, even if borrowed from the future: later
    // callers queue behind the debt instead of racing for the refill.
    tokens_ -= n;
    if (tokens_ >= 0) return base::Status();
    ready = now + std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(-tokens_ / rate_));
  }
  clock_.SleepUntil(ready);
  return base::Status();
}

Grant TokenBucket::Book(int64_t max, std::chrono::nanoseconds ahead) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::Clock::TimePoint now = clock_.Now();
  AdvanceTo(now);
  const double credit = rate_ * std::chrono::duration<double>(ahead).count();
  // A batch, not a token: waking each caller for every single token would
  // cost a wake-up per block again.
  const auto count = static_cast<int64_t>(std::clamp<double>(std::floor(credit / 2), 1, static_cast<double>(max)));
  tokens_ -= static_cast<double>(count);
  const double missing = -(tokens_ + credit);
  if (missing <= 0) return {count, now};
  return {count, now + std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(missing / rate_))};
}

void TokenBucket::SetRate(double rate) {
  std::lock_guard<std::mutex> lock(mu_);
  AdvanceTo(clock_.Now());
  rate_ = rate;
}

void TokenBucket::AdvanceTo(base::Clock::TimePoint now) {
  if (now <= last_) return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min<double>(burst_, tokens_ + elapsed * rate_);
  last_ = now;
}

}  // namespace ratelimit
