#include "speed_controler/take.h"

namespace speed_controler {
namespace {

// How late a writer may come back without losing rate: a loop's timer is
// late by scheduling only, a fraction of a millisecond on a busy host.
constexpr std::chrono::milliseconds kLoopLateness(2);

}  // namespace

void takeToken(ratelimit::TokenBucket& limiter, const common::Logger& logger) {
  if (const base::Status status = limiter.Wait(1); !status.ok()) logger.Errorf("!!! %s", status.message());
}

ratelimit::Grant tryTakeTokens(ratelimit::TokenBucket& limiter, int64_t max) {
  return limiter.TryTake(max, kLoopLateness);
}

}  // namespace speed_controler
