// A token bucket: refills continuously at a rate of tokens per second up
// to its burst, starts full, and Wait(n) blocks until n tokens are
// available and takes them; Book books tokens without waiting. Both serve
// callers in the order they come.
// Safe for concurrent callers; Wait costs constant time unless it has to
// sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/status.h"
#include "ratelimit/grant.h"

namespace ratelimit {

class TokenBucket {
 public:
  // REQUIRES: rate > 0, burst >= 1. `clock` must outlive the bucket.
  TokenBucket(double rate, int burst, base::Clock& clock = base::RealClock());

  // Takes n tokens, sleeping until they have been refilled. Fails without
  // waiting when n exceeds the burst, since they could never all be held.
  base::Status Wait(int n);

  // Books tokens as Wait does, without waiting: about half of `ahead`'s
  // refill (at least 1, at most `max`), behind the tokens already promised.
  // They may go up to `ahead` before the refill covers them, so a caller
  // that comes back up to `ahead` late loses nothing to the burst cap.
  // REQUIRES: max >= 1.
  Grant Book(int64_t max, std::chrono::nanoseconds ahead);

  // Later refills run at `rate` (REQUIRES: rate > 0); tokens already held
  // and waits already promised stay as they are.
  void SetRate(double rate);

 private:
  // Credits the refill since the last call; needs mu_.
  void AdvanceTo(base::Clock::TimePoint now);

  base::Clock& clock_;
  const int burst_;
  std::mutex mu_;
  double rate_;
  // Negative while callers sleep on tokens promised to them before refill.
  double tokens_;
  base::Clock::TimePoint last_;  // when tokens_ was last brought up to date
};

}  // namespace ratelimit
