#include "speed_controler/take.h"

namespace speed_controler {
namespace {

// How late a writer may come back without losing rate. A loop's timer is
// late by scheduling only, but on a busy host that reaches milliseconds;
// the burst it allows is no more than the blocking writers of a line
// waiting on their tokens at once allowed.
constexpr std::chrono::milliseconds kLoopLateness(10);

}  // namespace

void takeToken(ratelimit::TokenBucket& limiter, const common::Logger& logger) {
  if (const base::Status status = limiter.Wait(1); !status.ok()) logger.Errorf("!!! %s", status.message());
}

ratelimit::Grant tryTakeTokens(ratelimit::TokenBucket& limiter, int64_t max) {
  return limiter.TryTake(max, kLoopLateness);
}

}  // namespace speed_controler
